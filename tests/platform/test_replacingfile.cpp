// Replacing a file in one step: the old content stays until Commit, and nothing else ever shows
// in the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/pxstreams.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string Contents(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Counts folder entries, so any temporary file that shows up alongside the target is caught.
size_t Entries(const fs::path& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(ReplacingFile, OldContentStaysUntilCommit)
{
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path dir = fs::temp_directory_path() / ("rastrum-replace-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "image.raw";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0640);

    {
        TPXReplacingFileStream s(target.string());
        s.WriteBuffer("new content", 11);
        // Written data stays invisible until Commit, and the count of 1 shows no second entry in
        // the folder.
        EXPECT_EQ(Contents(target), "old");
        EXPECT_EQ(Entries(dir), 1u);
        // Dropped without Commit: the target is as it was.
    }
    EXPECT_EQ(Contents(target), "old");
    EXPECT_EQ(Entries(dir), 1u);

    {
        TPXReplacingFileStream s(target.string());
        s.WriteBuffer("new content", 11);
        std::string reason;
        // Commit publishes the new content; on failure the reason is passed back for the message.
        EXPECT_TRUE(s.Commit(&reason)) << reason;
    }
    EXPECT_EQ(Contents(target), "new content");
    EXPECT_EQ(Entries(dir), 1u);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new file keeps the old one's permissions";

    // A target that does not exist yet.
    const fs::path fresh = dir / "fresh.raw";
    {
        TPXReplacingFileStream s(fresh.string());
        s.WriteBuffer("x", 1);
        // A new target does not appear until Commit.
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_TRUE(s.Commit());
    }
    EXPECT_EQ(Contents(fresh), "x");

    // A target in a folder that does not exist makes the constructor throw EFCreateError.
    EXPECT_THROW(TPXReplacingFileStream((dir / "missing" / "a.raw").string()), EFCreateError);
    fs::remove_all(dir);
}

}  // namespace
