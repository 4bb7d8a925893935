// Preloaded into the viewer by repaints.py: writes every region that WebKit asks GTK to redraw on
// the web view, one line each: monotonic time, the number of rectangles, their summed area and
// their bounding box. Without a GPU this is exactly what the web process painted for one update.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::FILE* output() {
    static std::FILE* file = [] {
        const char* path = std::getenv("TAVRIN_REPAINT_LOG");
        std::FILE* f = std::fopen(path ? path : "/dev/stderr", "w");
        if (f) {
            std::setvbuf(f, nullptr, _IOLBF, 0);
        }
        return f;
    }();
    return file;
}

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

extern "C" void gtk_widget_queue_draw_region(GtkWidget* widget, const cairo_region_t* region) {
    using QueueDrawRegion = void (*)(GtkWidget*, const cairo_region_t*);
    static auto next =
        reinterpret_cast<QueueDrawRegion>(dlsym(RTLD_NEXT, "gtk_widget_queue_draw_region"));
    std::FILE* out = output();
    if (out && std::strstr(G_OBJECT_TYPE_NAME(widget), "WebKit")) {
        const int count = cairo_region_num_rectangles(region);
        long area = 0;
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            area += static_cast<long>(r.width) * r.height;
        }
        cairo_rectangle_int_t box;
        cairo_region_get_extents(region, &box);
        std::fprintf(out, "%.4f %d %ld %d %d %d %d\n", seconds_now(), count, area, box.x, box.y,
                     box.width, box.height);
    }
    next(widget, region);
}
