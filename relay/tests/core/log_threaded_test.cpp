/*
 * Lets four threads log three-line records through one Logger into a pipe, while a reader thread
 * collects the bytes. Afterwards the main thread walks through the collected text record by record
 * and stops at the first torn or misplaced line. The order of the shutdown matters: join the
 * writers, close the write end, join the reader. Only then is the received text examined, which is
 * why it needs no lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::log {
namespace {

// Threads logging multi-line records through one logger into one pipe: every
// record arrives whole, its continuation lines right after its first line.
TEST(LoggerThreaded, RecordsOfDifferentThreadsDoNotInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    std::string received;
    // The pipe has to be drained while the writers run; once full, it would block them and the
    // joins below would not return.
    std::thread reader([&] {
        char buf[4096];
        while (true) {
            ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n <= 0)
                return;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });

    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    {
        Logger logger(parse_filter("trace"), false, write_end.get());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&logger, t] {
                for (int i = 0; i < kRecords; ++i)
                    logger.log(
                        Level::Info, kNet,
                        fmt::format("t{} r{}\nt{} r{} second\nt{} r{} third", t, i, t, i, t, i));
            });
        }
        for (auto& w : writers)
            w.join();
    }
    // With the last write end closed, read() returns 0 and the reader ends. Joining it first would
    // wait forever.
    write_end.reset();
    reader.join();

    // The next record number expected from each thread. Order is required within a thread only;
    // records of different threads may alternate freely.
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0;
    int records = 0;
    while (pos < received.size()) {
        auto head_end = received.find('\n', pos);
        ASSERT_NE(head_end, std::string::npos);
        std::string head = received.substr(pos, head_end - pos);
        auto tag_pos = head.find("] t");
        ASSERT_NE(tag_pos, std::string::npos) << head;
        // tag_pos is at "]", so the "t" is at +2 and its digit at +3. One digit is enough for four
        // threads.
        int t = head[tag_pos + 3] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << head;
        std::string tag = fmt::format("t{} r{}", t, next[t]);
        ASSERT_EQ(head.substr(tag_pos + 2), tag);
        std::string rest = fmt::format("    {} second\n    {} third\n", tag, tag);
        ASSERT_EQ(received.compare(head_end + 1, rest.size(), rest), 0)
            << received.substr(head_end + 1, rest.size());
        pos = head_end + 1 + rest.size();
        ++next[t];
        ++records;
    }
    EXPECT_EQ(records, kThreads * kRecords);
}

}  // namespace
}  // namespace tolvane::log
