// Why the fork tests of the stores are left out under AddressSanitizer: a
// child forked by a threaded process can hang in its first allocation when
// the program runs under GCC 12's ASan, with none of this project's code
// involved. Two threads allocate without pause; the main thread forks
// children that allocate too; a child that has not ended after 10 s is
// counted as hung (with BT set, gdb prints its stack first).
//
//   g++ -std=c++20 -O1 -g -pthread asan_fork_malloc.cpp -o plain && ./plain 200
//   g++ -std=c++20 -O1 -g -pthread -fsanitize=address asan_fork_malloc.cpp -o asan && ./asan 40
//
// Seen on Debian 12 (g++ 12.2): the plain build, 0 of 200 children hung;
// under ASan about 1 in 30, each stopped in
// __sanitizer::SizeClassAllocator64<...>::GetFromAllocator waiting on a
// region mutex that a parent's thread held at the fork. glibc's malloc takes
// its arena locks around fork(); this version of the sanitizer's allocator
// does not. Not built by the project: run it by hand.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const int children = argc > 1 ? std::atoi(argv[1]) : 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::vector<std::string> v;
            while (!stop) {
                v.emplace_back(64 + (v.size() % 512), 'x');
                if (v.size() > 1000) v.clear();
            }
        });
    int hung = 0;
    for (int c = 0; c < children; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> v;
            for (int n = 0; n < 1000; ++n)
                v.emplace_back(100 + n, 'y');
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (std::getenv("BT") != nullptr) {
                    const std::string gdb = "gdb -p " + std::to_string(pid) + " -batch -ex bt";
                    std::system(gdb.c_str());
                }
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    std::printf("%d of %d children hung\n", hung, children);
    return hung != 0;
}
