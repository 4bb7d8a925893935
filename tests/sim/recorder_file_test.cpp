// The recorder's file holds account ids and every request: it is the recorder's own new file,
// readable by its owner only, never an existing file or the target of a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "recorder.hpp"
#include "recording.hpp"
#include "temporary_directory.hpp"

namespace tavrin::sim {
namespace {

using testing::TemporaryDirectory;
namespace fs = std::filesystem;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A recording the recorder made: a regular file (not a link), mode 0600, starting with its header.
void expect_own_recording(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    auto read = read_recording(path);
    ASSERT_TRUE(read) << read.error();
    const auto reader = RecordingReader::open(read.value());
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader.value().header().upstream, "gateway:4001");
}

TEST(RecorderFile, ANewRecordingIsReadableByItsOwnerOnly) {
    TemporaryDirectory dir;
    const auto path = dir.path + "/new.qrec";
    const auto old_mask = ::umask(0);  // nothing taken away: the mode is the recorder's own
    auto recorder = Recorder::create(path, "gateway:4001");
    ::umask(old_mask);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder.value().reset();
    expect_own_recording(path);
}

// Without --force nothing at the path is touched; with it the path holds a new recording and what
// a link pointed at is left as it was.
TEST(RecorderFile, AnExistingFileOrLinkIsRefusedUnlessReplacing) {
    TemporaryDirectory dir;
    const auto target = dir.path + "/target";
    const auto missing = dir.path + "/missing";
    const auto file = dir.path + "/existing.qrec";
    const auto link = dir.path + "/link.qrec";
    const auto dangling = dir.path + "/dangling.qrec";
    const struct {
        const char* what;
        std::string path;
    } cases[] = {{"an existing recording", file},
                 {"a link to a file", link},
                 {"a link to nothing", dangling}};
    for (const auto existing : {Recorder::Existing::refuse, Recorder::Existing::replace}) {
        write_file(target, "someone's data");
        write_file(file, "yesterday's recording");
        fs::remove(link);
        fs::remove(dangling);
        fs::create_symlink(target, link);
        fs::create_symlink(missing, dangling);
        for (const auto& c : cases) {
            const auto before = fs::is_symlink(c.path) ? std::string() : contents(c.path);
            auto recorder = Recorder::create(c.path, "gateway:4001", existing);
            if (existing == Recorder::Existing::refuse) {
                ASSERT_FALSE(recorder) << c.what;
                EXPECT_NE(recorder.error().find("the file exists (give --force to replace it)"),
                          std::string::npos)
                    << c.what << ": " << recorder.error();
                if (!fs::is_symlink(c.path)) {
                    EXPECT_EQ(contents(c.path), before) << c.what;
                }
            } else {
                ASSERT_TRUE(recorder) << c.what << ": " << recorder.error();
                recorder.value().reset();
                expect_own_recording(c.path);
            }
            EXPECT_EQ(contents(target), "someone's data") << c.what;
            EXPECT_FALSE(fs::exists(missing)) << c.what;
        }
    }
    // Replacing leaves no file of its own behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path)) {
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // target and the three recordings
}

TEST(RecorderFile, AnUpstreamTooLongForTheHeaderIsRefused) {
    TemporaryDirectory dir;
    const auto path = dir.path + "/long.qrec";
    auto recorder = Recorder::create(path, std::string(kMaxUpstreamLength + 1, 'g'));
    ASSERT_FALSE(recorder);
    EXPECT_NE(recorder.error().find("the upstream name is over"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tavrin::sim
