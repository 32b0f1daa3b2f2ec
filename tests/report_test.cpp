// The report writer and the elapsed-time helper on fabricated records.
#include "report.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "row_labels.h"

namespace {

// Everything print_report writes to standard error.
std::string report_of(const Options& options, const Measurement& measurement) {
    // A temporary file rather than a pipe: the report is written in full before any of it is read,
    // and a file cannot fill up and block the writer. It has no lasting name and goes away at
    // fclose.
    std::FILE* capture = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    // The swap is made on descriptor 2 itself, so output is caught whether it goes through stdio
    // or straight to the descriptor. Until the dup2 back from saved, anything else written to
    // standard error lands in the capture too.
    dup2(fileno(capture), STDERR_FILENO);
    print_report(options, measurement);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with capture, so after the report the
    // offset stands at the end; without the rewind the loop would read nothing.
    std::rewind(capture);
    // An int holds EOF apart from every byte value; as a char, byte 0xFF could end the loop early.
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

Measurement measured(timeval real, timeval user, timeval sys) {
    Measurement measurement;
    measurement.elapsed = real;
    measurement.usage.ru_utime = user;
    measurement.usage.ru_stime = sys;
    return measurement;
}

// The fourteen rows with the given values, as -l writes them.
std::string rows(const long (&values)[14]) {
    std::string text;
    for (int i = 0; i < 14; ++i) {
        // Room to spare: a long takes at most 20 characters, and with two blanks, the longest
        // label (28), the newline and the terminating null that makes 52.
        char row[80];
        std::snprintf(row, sizeof row, "%10ld  %s\n", values[i], kRowLabels[i]);
        text += row;
    }
    return text;
}

// Chosen so that truncation shows: 0.019999 s must read 0.01, where rounding would give 0.02.
const Measurement kWorked = measured({1, 234567}, {0, 500000}, {0, 19999});

TEST(Report, DefaultLayoutIsOneLineWithLabelsAfterTheFigures) {
    EXPECT_EQ(report_of({}, kWorked), "        1.23 real         0.50 user         0.01 sys\n");
}

TEST(Report, LabelFirstLayoutIsThreeAlignedLines) {
    Options options;
    options.label_first = true;
    EXPECT_EQ(report_of(options, kWorked),
              "real         1.23\n"
              "user         0.50\n"
              "sys          0.01\n");
}

struct TimeCase {
    const char* name;
    timeval real;
    const char* line;
};

// Test names show the case by its name, not as raw bytes.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class ReportTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(ReportTimes, WritesSecondsAndTruncatedHundredths) {
    const TimeCase& c = GetParam();
    // The empty braces are zero timevals, so only the real time varies between cases.
    EXPECT_EQ(report_of({}, measured(c.real, {}, {})), c.line);
}

// Hundredths are the microseconds divided by 10000 and truncated: 999999 gives 99, 5000 gives 0.
// The figure's field is 12 characters wide, which nine digits of seconds plus ".01" fill exactly;
// eleven digits make 14 and must widen it, not be cut.
INSTANTIATE_TEST_SUITE_P(Figures, ReportTimes,
                         testing::Values(TimeCase{"HundredthsTruncateNotRound",
                                                  {0, 999999},
                                                  "        0.99 real         0.00 user         0.00 sys\n"},
                                         TimeCase{"HalfAHundredthIsDropped",
                                                  {2, 5000},
                                                  "        2.00 real         0.00 user         0.00 sys\n"},
                                         TimeCase{"NineDigitSecondsFillTheField",
                                                  {123456789, 10000},
                                                  "123456789.01 real         0.00 user         0.00 sys\n"},
                                         TimeCase{
                                             "ElevenDigitSecondsWidenTheField",
                                             {12345678901, 990000},
                                             "12345678901.99 real         0.00 user         0.00 sys\n"}),
                         [](const testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(Report, ZeroUsageGivesZeroTimesAndFourteenZeroRows) {
    Options options;
    options.list_usage = true;
    EXPECT_EQ(report_of(options, Measurement{}), "        0.00 real         0.00 user         0.00 sys\n" +
                                                     rows({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Counters 1 to 14 in order, so a row that shows the wrong field is seen.
Measurement with_counters(timeval user, timeval sys) {
    Measurement measurement = measured({0, 0}, user, sys);
    rusage& u = measurement.usage;
    // Printed as it is, while the next three are divided by the ticks of processor time. Those are
    // distinct multiples of 1001, so at one tick they show undivided and a swapped pair is still
    // seen.
    u.ru_maxrss = 1001;
    u.ru_ixrss = 2002;
    u.ru_idrss = 3003;
    u.ru_isrss = 4004;
    u.ru_minflt = 5;
    u.ru_majflt = 6;
    u.ru_nswap = 7;
    u.ru_inblock = 8;
    u.ru_oublock = 9;
    u.ru_msgsnd = 10;
    u.ru_msgrcv = 11;
    u.ru_nsignals = 12;
    u.ru_nvcsw = 13;
    u.ru_nivcsw = 14;
    return measurement;
}

struct ListCase {
    const char* name;
    timeval user;
    timeval sys;
    long averages[3];  // rows 2 to 4
};

// Must stay in the namespace of ListCase, where googletest finds it by argument-dependent lookup.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ReportList : public testing::TestWithParam<ListCase> {};

TEST_P(ReportList, FollowsTheTimesWithCountersAndPerTickAverages) {
    const ListCase& c = GetParam();
    Options options;
    options.list_usage = true;
    const std::string report = report_of(options, with_counters(c.user, c.sys));
    // The default layout has a single line of times, so the list starts after the first newline.
    // With no newline at all, npos + 1 wraps to 0 and the whole report is compared, which fails
    // and shows it.
    const std::string::size_type end_of_times = report.find('\n') + 1;
    EXPECT_EQ(report.substr(end_of_times),
              rows({1001, c.averages[0], c.averages[1], c.averages[2], 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// A tick is 10000 microseconds. At 200 ticks 2002, 3003 and 4004 give 10, 15 and 20; at 95 ticks
// 3003 / 95 is 31.6 and must show as 31.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportList,
    testing::Values(
        // 1.5 s + 0.5 s is 200 ticks.
        ListCase{"AveragesDivideByTicks", {1, 500000}, {0, 500000}, {10, 15, 20}},
        // 0.004 s + 0.005 s is no whole tick: the averages are 0, not a division by zero.
        ListCase{"UnderOneTickAveragesAreZero", {0, 4000}, {0, 5000}, {0, 0, 0}},
        // 0.006 s + 0.006 s is one tick only when the microseconds are summed first.
        ListCase{"MicrosecondsAreSummedBeforeTicks", {0, 6000}, {0, 6000}, {2002, 3003, 4004}},
        // 0.5 s + 2 s is 250 ticks: the whole seconds of system time count too.
        ListCase{"SystemSecondsCountInTicks", {0, 500000}, {2, 0}, {8, 12, 16}},
        // 0.7 s + 0.25 s is 95 ticks, averages truncated.
        ListCase{"AveragesTruncate", {0, 700000}, {0, 250000}, {21, 31, 42}}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(Report, ListFollowsTheLabelFirstLayoutToo) {
    Options options;
    options.list_usage = true;
    options.label_first = true;
    EXPECT_EQ(report_of(options, Measurement{}), "real         0.00\nuser         0.00\nsys          0.00\n" +
                                                     rows({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

struct ElapsedCase {
    const char* name;
    timeval before;
    timeval after;
    timeval elapsed;
};

void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }

class Elapsed : public testing::TestWithParam<ElapsedCase> {};

TEST_P(Elapsed, IsTheNormalisedDifference) {
    const ElapsedCase& c = GetParam();
    const timeval elapsed = elapsed_between(c.before, c.after);
    // The fields are compared one by one, so a result with the right total but a negative
    // microsecond part, such as {2, -800000} for {1, 200000}, fails.
    EXPECT_EQ(elapsed.tv_sec, c.elapsed.tv_sec);
    EXPECT_EQ(elapsed.tv_usec, c.elapsed.tv_usec);
}

// BorrowsASecond subtracts to 2 s and -800000 us, which becomes 1 s and 200000 us. In the last
// case 1 s and -999999 us leave a single microsecond.
INSTANTIATE_TEST_SUITE_P(
    Differences, Elapsed,
    testing::Values(ElapsedCase{"NoBorrow", {100, 250000}, {103, 750000}, {3, 500000}},
                    ElapsedCase{"BorrowsASecond", {100, 900000}, {102, 100000}, {1, 200000}},
                    ElapsedCase{"SameReading", {100, 5}, {100, 5}, {0, 0}},
                    ElapsedCase{
                        "UnderASecondAcrossTheBoundary", {1766000000, 999999}, {1766000001, 0}, {0, 1}}),
    [](const testing::TestParamInfo<ElapsedCase>& info) { return info.param.name; });

// The timers' clock is the monotonic one: a reading lies between two
// readings of CLOCK_MONOTONIC taken around it (the wall clock is decades away).
TEST(Clock, ReadsTheMonotonicClock) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const timeval reading = read_clock();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const long long microseconds = reading.tv_sec * 1000000LL + reading.tv_usec;
    // Nanoseconds are cut to whole microseconds to match the reading's unit. The bounds admit
    // equality because all three readings may fall within one microsecond.
    EXPECT_GE(microseconds, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
    EXPECT_LE(microseconds, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
    // The sum above would hide a microsecond part outside its range, so that range is checked on
    // its own.
    EXPECT_GE(reading.tv_usec, 0);
    EXPECT_LT(reading.tv_usec, 1000000);
}

}  // namespace
