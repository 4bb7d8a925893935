#pragma once
// Hands work from any thread to the GTK main thread, in the order it was handed over. One idle
// source drains the whole queue, so jobs never overtake each other as separate sources might.
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tavrin::gui {

class MainThreadQueue {
public:
    // Jobs run on the thread that iterates the default main context.
    void post(std::function<void()> job) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) {
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(source, &MainThreadQueue::drain, this, nullptr);
            g_source_attach(source, nullptr);
            g_source_unref(source);
        }
    }

private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainThreadQueue*>(self_ptr);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->jobs_);
            self->scheduled_ = false;
        }
        for (auto& job : batch) {
            // This runs inside a GLib callback, which no exception may cross.
            try {
                job();
            } catch (...) {
            }
        }
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
};

}  // namespace tavrin::gui
