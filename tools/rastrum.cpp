// rastrum: the library's power from the shell.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("rastrum 0.1.0");
        return 0;
    }
    std::fputs("usage: rastrum --version\n", stderr);
    return 2;
}
