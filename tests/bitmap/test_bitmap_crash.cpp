// Temporary files of file-backed bitmaps never outlive their process, however it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bitmap/pxfilebuffer.h"
#include "bitmap_fixture.h"

namespace {

TEST_F(BitmapTest, TemporaryFilesDoNotOutliveAKilledProcess)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child fills two file-backed bitmaps, reports where their pixels live and dies
        // without any chance to clean up.
        ::close(pipeFds[0]);
        TPXBitmap a, b;
        a.SetFileThreshold(0);
        b.SetFileThreshold(0);
        const bool ok = a.Allocate(300, 200, px24RGB) && b.Allocate(100, 100, px8g);
        if (ok) {
            FillPattern(a);
            std::memset(b.LockScanline(5), 0x55, size_t(b.RowLen()));
        }
        char report = ok && a.Location() == pxFile && b.Location() == pxFile && HasPattern(a) &&
                              a.FileBuffer() && a.FileBuffer()->Size() == 200 * a.RowLen()
                          ? 'F'
                          : 'x';
        (void)!::write(pipeFds[1], &report, 1);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ::close(pipeFds[1]);
    char report = 0;
    EXPECT_EQ(::read(pipeFds[0], &report, 1), 1);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(report, 'F') << "the child's bitmaps were not file-backed";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(TempFileCount(), 0u) << "a temporary file outlived its process";
}

}  // namespace
