// The supervisor against scripted fake helpers: small shell scripts that
// write chosen status lines and end in chosen ways.

#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "helper_protocol/status_line.hpp"
#include "supervisor/live_capture.hpp"
#include "supervisor/named_thread.hpp"
#include "support/log_capture.hpp"
#include "support/run_python.hpp"

namespace tavro::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::LogCapture;
using test_support::TempDir;

const std::string kStarted =
    R"({"type":"started","protocol_major":1,"protocol_minor":1,"helper_version":"0.1.0","pid":7,)"
    R"("interface":"lo","name":"lo","source":"Packet","ifindex":1,"link_type":1,"snaplen":262144,)"
    R"("promiscuous":false,"kernel_agent_filter":null})";

std::string stopped_line(std::string_view reason_and_more) {
    std::string out = R"({"type":"stopped",)" + std::string(reason_and_more);
    for (const auto& f : helper_protocol::kCounterFields) out += fmt::format(",\"{}\":1", f.name);
    return out + "}";
}

const std::string kStoppedSignal = stopped_line(R"("reason":"signal")");

// A fake helper: `body` runs under /bin/sh with STARTED and STOPPED set.
class FakeHelper {
  public:
    explicit FakeHelper(const std::string& body) {
        path_ = dir_.path() / "helper";
        // The supervisor starts a helper with SIGINT and SIGTERM blocked for
        // its start-up to take over; a script never would, so it clears the
        // mask itself and stands for a helper that dies of an early SIGTERM.
        std::ofstream(path_) << "#!/bin/sh\n[ -z \"$FAKE_UNMASKED\" ] && FAKE_UNMASKED=1 exec "
                             << TAVRO_PYTHON
                             << " -c 'import os,signal,sys; signal.pthread_sigmask("
                                "signal.SIG_SETMASK, []); os.execv(sys.argv[1], sys.argv[1:])' "
                                "\"$0\" \"$@\"\nSTARTED='"
                             << kStarted << "'\nSTOPPED='" << kStoppedSignal << "'\n"
                             << body << "\n";
        ::chmod(path_.c_str(), 0755);
    }
    std::shared_ptr<Supervisor> spawn() const {
        auto sup = Supervisor::spawn(path_.string(), {"capture"});
        EXPECT_TRUE(sup.has_value()) << sup.error().to_string();
        return sup ? *sup : nullptr;
    }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::filesystem::path path_;
};

// Polls `done` until it holds or 10 s pass (for state that has no wait of
// its own, such as the reader finishing after the child died).
bool eventually(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <typename T, typename V>
const T& as(const V& v) {
    EXPECT_TRUE(std::holds_alternative<T>(v)) << "outcome index " << v.index();
    static const T empty{};
    return std::holds_alternative<T>(v) ? std::get<T>(v) : empty;
}

// Stops on SIGTERM after writing its terminal line, like the real helper.
constexpr const char* kWellBehaved =
    "trap 'printf \"%s\\n\" \"$STOPPED\"; exit 0' TERM\n"
    "printf '%s\\n' \"$STARTED\"\n"
    "while :; do sleep 0.02; done";

TEST(Supervisor, StartsAndStopsWithItsTerminalLine) {
    LogCapture logs;
    FakeHelper fake(kWellBehaved);
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    const auto started = as<helper_protocol::Started>(sup->wait_started(10s));
    EXPECT_EQ(started.interface, "lo");
    EXPECT_TRUE(sup->is_active());
    EXPECT_EQ(sup->error(), std::nullopt);

    const auto t0 = Clock::now();
    const auto outcome = sup->stop(3s);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(as<helper_protocol::Stopped>(outcome).reason, helper_protocol::StopReason::Signal);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, false, false}));
    EXPECT_EQ(logs.count("capture helper did not exit within its share of 3s; sending SIGKILL"),
              0u);
    EXPECT_FALSE(sup->is_active());
    EXPECT_EQ(sup->error(), std::nullopt);  // a stop on a signal is no error
    EXPECT_EQ(sup->counters().uptime_ns, 1u);

    // Idempotent: nothing more is signalled and the answer comes at once.
    const auto t1 = Clock::now();
    EXPECT_EQ(as<helper_protocol::Stopped>(sup->stop(3s)).reason,
              helper_protocol::StopReason::Signal);
    EXPECT_LT(Clock::now() - t1, 500ms);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, false, false}));
    EXPECT_EQ(sup->wait_exit(0s), (ExitRecord{true, 0, false, 0}));
}

// A signal from outside (not the supervisor's stop) that the helper ends on
// cleanly is still an end nobody asked for, and says so.
TEST(Supervisor, AStopOnAnOutsideSignalIsReportedAsUnasked) {
    FakeHelper fake(
        "trap 'printf \"%s\\n\" \"$STOPPED\"; exit 0' INT TERM\n"
        "printf '%s\\n' \"$STARTED\"\n"
        "while :; do sleep 0.02; done");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    EXPECT_FALSE(sup->ended_unasked());
    ASSERT_EQ(::kill(sup->pid(), SIGINT), 0);
    ASSERT_TRUE(eventually([&] { return !sup->is_active(); }));
    EXPECT_TRUE(sup->ended_unasked());
    EXPECT_EQ(sup->error(),
              "the capture helper ended on its own, without being asked to stop: stopped on a "
              "signal that did not come from this process");
    EXPECT_EQ(as<helper_protocol::Stopped>(sup->stop(3s)).reason,
              helper_protocol::StopReason::Signal);
    EXPECT_TRUE(sup->ended_unasked());

    // Asked, the same line is no error.
    FakeHelper asked(kWellBehaved);
    auto other = asked.spawn();
    ASSERT_TRUE(other);
    as<helper_protocol::Started>(other->wait_started(10s));
    other->stop(3s);
    EXPECT_FALSE(other->ended_unasked());
    EXPECT_EQ(other->error(), std::nullopt);
}

// Open descriptors of this process.
int open_fds() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n - 1;  // the iterator's own
}

// Runs `child` in a forked copy of this process; its return is the exit code.
int in_fork(const std::function<int()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each SIGTERM the helper gets is counted in a file, so a stray one shows.
std::string counting_helper_body(const TempDir& dir) {
    return "trap 'echo term >> " + (dir.path() / "terms").string() +
           "; printf \"%s\\n\" \"$STOPPED\"; exit 0' TERM\n"
           "printf '%s\\n' \"$STARTED\"\n"
           "while :; do sleep 0.02; done";
}

TEST(Supervisor, AForkedCopyNeverStopsTheParentsHelper) {
    TempDir dir;
    FakeHelper fake(counting_helper_body(dir));
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));

    const int code = in_fork([&] {
        if (sup->send_signal(SIGTERM)) return 11;
        if (sup->wait_exit(50ms)) return 12;
        if (!std::holds_alternative<Unreported>(sup->stop(3s))) return 13;
        const int before = open_fds();
        sup.reset();  // the copy's last reference: only lets go of its handles
        // Its copies of the liveness pipe's write end and the status pipe's
        // read end are closed.
        return open_fds() == before - 2 ? 0 : 14;
    });
    EXPECT_EQ(code, 0);

    // The helper never heard of the copy: it still runs, reported live, and
    // the parent's own stop is the one clean stop it gets.
    EXPECT_EQ(sup->wait_exit(200ms), std::nullopt);
    EXPECT_TRUE(sup->is_active());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "terms"));
    EXPECT_EQ(as<helper_protocol::Stopped>(sup->stop(3s)).reason,
              helper_protocol::StopReason::Signal);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, false, false}));
    std::ifstream terms(dir.path() / "terms");
    std::string all((std::istreambuf_iterator<char>(terms)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "term\n");
}

TEST(Supervisor, AForkedCopyOfAReapedHelperSignalsNothing) {
    // Once the parent reaped the helper its pid may be anyone's: the copy
    // made before must not signal it either.
    FakeHelper fake(kWellBehaved);
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char c;
        ::close(go[1]);
        (void)::read(go[0], &c, 1);  // until the parent reaped the helper
        ::_exit(sup->send_signal(SIGTERM) || sup->stop(1s).index() != 2 ? 1 : 0);
    }
    ::close(go[0]);
    as<helper_protocol::Stopped>(sup->stop(3s));
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LiveCapture, AForkedCopyLetsGoWithoutStoppingTheCapture) {
    TempDir dir;
    FakeHelper fake(counting_helper_body(dir));
    auto capture = std::make_unique<LiveCapture>(
        "lo", "lo", (fake.dir().path() / "helper").string(), std::vector<std::string>{"capture"},
        [] { return std::string("remedy"); });
    ASSERT_EQ(capture->start(), std::nullopt);
    ASSERT_TRUE(capture->is_active());

    // The copy's stop is refused by name and signals nothing; its view says
    // inactive; destroying it signals nothing either.
    EXPECT_EQ(in_fork([&] {
                  if (capture->is_active()) return 10;
                  auto failure = capture->stop();
                  if (!failure || failure->kind != CaptureFailure::Kind::Runtime) return 11;
                  const std::string want = fmt::format(
                      "capture on lo was started by process {}; this process is a fork of it "
                      "and cannot stop it, so the capture keeps running there",
                      ::getppid());
                  if (failure->message != want) return 12;
                  return 0;
              }),
              0);
    EXPECT_EQ(in_fork([&] {
                  capture.reset();
                  return 0;
              }),
              0);

    EXPECT_TRUE(capture->is_active());
    EXPECT_EQ(capture->error(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "terms"));
    EXPECT_EQ(capture->stop(), std::nullopt);
    EXPECT_FALSE(capture->is_active());
    EXPECT_EQ(capture->error(), std::nullopt);
}

TEST(Supervisor, StdinIsTheLivenessPipeAndStaysOpen) {
    // The helper's stdin is a pipe that carries nothing until the supervisor
    // lets go: a read that returns means end of file.
    FakeHelper fake(
        "[ -p /dev/stdin ] || exit 5\n"
        "printf '%s\\n' \"$STARTED\"\n"
        "cat >/dev/null\n"
        "printf '%s\\n' '" +
        stopped_line(
            R"("reason":"supervisor_gone","detail":"the supervisor closed the liveness pipe")") +
        "'\nexit 1");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    EXPECT_EQ(sup->wait_exit(200ms), std::nullopt);  // still blocked on its stdin
    const pid_t pid = sup->pid();
    sup.reset();  // stops it (SIGTERM kills the shell) and closes the pipe
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Supervisor, IgnoredSigtermGetsSigkillAfterTheReserve) {
    LogCapture logs;
    FakeHelper fake("trap '' TERM\nprintf '%s\\n' \"$STARTED\"\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    const auto t0 = Clock::now();
    const auto outcome = sup->stop(3s);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(as<Killed>(outcome).reaped_within_budget);
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, true, false}));
    EXPECT_EQ(logs.count("capture helper did not exit within its share of 3s; sending SIGKILL"),
              1u);
    const auto warn = logs.with_message(
        "capture helper did not exit within its share of 3s; "
        "sending SIGKILL");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("pid"), std::to_string(sup->pid()));
    EXPECT_EQ(sup->wait_exit(0s), (ExitRecord{false, 0, true, 9}));
    EXPECT_EQ(sup->error(),
              "the capture helper did not exit within its shutdown budget and was killed; rows it "
              "had not yet handed to the agent are lost");

    // A second stop signals nothing and gives the same kind of outcome.
    EXPECT_TRUE(as<Killed>(sup->stop(3s)).reaped_within_budget);
    EXPECT_EQ(sup->signals_sent(), (StopFlags{true, true, false}));
}

TEST(Supervisor, KillReserveIsHalfTheBudgetAtMostHalfASecond) {
    EXPECT_EQ(Supervisor::kill_reserve(600ms), 300ms);
    EXPECT_EQ(Supervisor::kill_reserve(3s), 500ms);
    EXPECT_EQ(Supervisor::kill_reserve(10s), 500ms);
    EXPECT_EQ(Supervisor::kill_reserve(0s), 0s);
}

TEST(Supervisor, ConcurrentStopsNeverBothTakeTheChild) {
    FakeHelper fake("trap '' TERM\nprintf '%s\\n' \"$STARTED\"\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    StopOutcome a, b;
    std::thread other([&] { a = sup->stop(1s); });
    b = sup->stop(1s);
    other.join();
    EXPECT_TRUE(std::holds_alternative<Killed>(a));
    EXPECT_TRUE(std::holds_alternative<Killed>(b));
    EXPECT_EQ(sup->wait_exit(0s), (ExitRecord{false, 0, true, 9}));
}

TEST(Supervisor, ChildNotWaitableInTheBudgetGoesToAReaper) {
    // With no budget the killed child is almost never gone by the one
    // check, so it is handed over; a few tries make that certain enough.
    LogCapture logs;
    bool handed_over = false;
    for (int attempt = 0; attempt < 5 && !handed_over; ++attempt) {
        FakeHelper fake("trap '' TERM\nprintf '%s\\n' \"$STARTED\"\nexec sleep 60");
        auto sup = fake.spawn();
        ASSERT_TRUE(sup);
        as<helper_protocol::Started>(sup->wait_started(10s));
        const auto outcome = sup->stop(0s);
        const StopFlags flags = sup->signals_sent();
        EXPECT_TRUE(flags.sigkill_sent);
        EXPECT_EQ(as<Killed>(outcome).reaped_within_budget, !flags.reaper_used);
        if (!flags.reaper_used) continue;
        handed_over = true;
        EXPECT_EQ(sup->wait_exit(0s), ExitRecord{});  // taken: end unknown here
        EXPECT_FALSE(sup->send_signal(SIGTERM));
        EXPECT_EQ(
            sup->exit_without_report(),
            "the capture helper did not exit within its shutdown budget and was killed; rows "
            "it had not yet handed to the agent are lost \u2014 it was not waitable inside the "
            "budget, so a background thread is reaping it");
        const pid_t pid = sup->pid();
        sup.reset();
        // The reaper reaps it: the pid disappears.
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
        EXPECT_TRUE(eventually([&] {
            return logs.count("the killed capture helper was reaped: was killed by signal 9") > 0;
        }));
    }
    EXPECT_TRUE(handed_over);
}

TEST(Supervisor, ExitsWithoutAnyLine) {
    for (const int code : {2, 3}) {
        SCOPED_TRACE(code);
        LogCapture logs;
        FakeHelper fake("exit " + std::to_string(code));
        auto sup = fake.spawn();
        ASSERT_TRUE(sup);
        const auto outcome = as<NoReport>(sup->wait_started(10s));
        // The stream ends a moment before the child becomes waitable; the
        // report still carries how it ended, never "still running".
        const auto exit = outcome.exit;
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, (ExitRecord{true, static_cast<std::uint8_t>(code), false, 0}));
        EXPECT_FALSE(sup->is_active());
        EXPECT_EQ(sup->error(), "the capture helper exited " + std::to_string(code) +
                                    " without writing a terminal status line \u2014 it died "
                                    "mid-capture rather than shutting down (an OOM kill and an "
                                    "external SIGKILL both look exactly like this), so rows it had "
                                    "not yet handed to the agent are lost");
        EXPECT_TRUE(
            std::get<Unreported>(sup->stop(3s)).text.starts_with("the capture helper exited "));
        EXPECT_EQ(sup->signals_sent(), StopFlags{});  // reaped already: nothing sent
        // No terminal-line error for a helper that never started.
        for (const auto& e : logs.events()) EXPECT_NE(e.level, log::Level::Error) << e.message;
    }
}

TEST(Supervisor, KilledMidCapture) {
    LogCapture logs;
    FakeHelper fake("printf '%s\\n' \"$STARTED\"\nkill -9 $$");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    // The reader logs the missing terminal line as it finishes.
    EXPECT_TRUE(eventually([&] {
        return logs.count(
                   "the capture helper's status stream ended without a terminal line "
                   "\u2014 it died mid-capture; rows it had not yet handed to the agent "
                   "are lost") == 1;
    }));
    EXPECT_FALSE(sup->is_active());
    // The end as seen before and after reaping.
    ASSERT_TRUE(sup->wait_exit(10s));
    const auto error = sup->error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(
        error->starts_with("the capture helper was killed by signal 9 without writing a "
                           "terminal status line"))
        << *error;
}

TEST(Supervisor, StartedThenStoppedBeforeTheCallerWakesGivesStopped) {
    FakeHelper fake(
        "printf '%s\\n%s\\n' \"$STARTED\" '" +
        stopped_line(
            R"("reason":"open_error","category":"permission_denied","errno":13,"detail":"no access")") +
        "'\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    ASSERT_TRUE(eventually([&] { return !sup->is_active(); }));
    const auto stopped = as<helper_protocol::Stopped>(sup->wait_started(10s));
    EXPECT_EQ(stopped.reason, helper_protocol::StopReason::OpenError);
    EXPECT_EQ(sup->error(), "the capture could not be opened: no access (errno 13)");
    EXPECT_EQ(as<helper_protocol::Stopped>(sup->stop(3s)).category, "permission_denied");
}

TEST(Supervisor, NothingWrittenTimesOut) {
    FakeHelper fake("exec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    const auto t0 = Clock::now();
    const auto outcome = as<NoReport>(sup->wait_started(300ms));
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_FALSE(outcome.exit);
    EXPECT_TRUE(sup->is_active());
    EXPECT_EQ(sup->error(), std::nullopt);
    // SIGTERM lands before any handler: the early-SIGTERM explanation.
    EXPECT_EQ(
        std::get<Unreported>(sup->stop(3s)).text,
        "the capture helper was stopped before it could report: the SIGTERM landed during its "
        "startup, before its signal handler was installed, so it died on the default "
        "disposition and the capture never went live");
}

TEST(Supervisor, LineThatIsNotUtf8EndsTheReading) {
    LogCapture logs;
    FakeHelper fake("printf '%s\\n\\377\\n%s\\n' \"$STARTED\" \"$STOPPED\"\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    ASSERT_TRUE(eventually([&] { return !sup->is_active(); }));
    EXPECT_EQ(logs.count("reading the capture helper's status stream: stream did not contain valid "
                         "UTF-8"),
              1u);
    // The stopped line after it was never read.
    EXPECT_TRUE(std::holds_alternative<NoReport>(sup->wait_started(0s)));
    EXPECT_TRUE(std::holds_alternative<Unreported>(sup->stop(3s)));
}

TEST(Supervisor, DeepNestingIsSkippedAndReadingGoesOn) {
    LogCapture logs;
    FakeHelper fake(
        "head -c 100000 /dev/zero | tr '\\0' '['\necho\n"
        "printf '%s\\n' \"$STARTED\"\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    EXPECT_EQ(as<helper_protocol::Started>(sup->wait_started(10s)).pid, 7u);
    const auto warned = logs.events();
    ASSERT_FALSE(warned.empty());
    EXPECT_TRUE(warned[0].message.starts_with(
        "unreadable line on the capture helper's status stream: [[[["));
    sup->stop(3s);
}

TEST(Supervisor, DriftedProtocolMajorIsTheCapturesError) {
    std::string major2 = kStarted;
    major2.replace(major2.find("\"protocol_major\":1"), 18, "\"protocol_major\":2");
    FakeHelper fake("printf '%s\\n' '" + major2 + "'\nprintf '%s\\n' \"$STARTED\"\nexec sleep 60");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    const std::string want =
        "the installed capture helper and this tavro-packet have drifted: it speaks status "
        "protocol "
        "2, this tavro-packet speaks 1. Reinstall the helper with:\n\n    sudo \"$(command -v "
        "python3)\" -m tavro_packet install-helper\n";
    EXPECT_EQ(as<ReaderError>(sup->wait_started(10s)).text, want);
    // The drift stays the error while the helper runs on.
    EXPECT_TRUE(sup->is_active());
    EXPECT_EQ(sup->error(), want);
    EXPECT_EQ(std::get<Unreported>(sup->stop(3s)).text, want);
}

TEST(Supervisor, StdoutHeldOpenByAGrandchildDetachesTheReader) {
    LogCapture logs;
    FakeHelper fake(
        "sleep 30 &\necho $! > \"$(dirname \"$0\")/grandchild\"\n"
        "trap 'exit 0' TERM\nprintf '%s\\n' \"$STARTED\"\nwhile :; do sleep 0.02; done");
    auto sup = fake.spawn();
    ASSERT_TRUE(sup);
    as<helper_protocol::Started>(sup->wait_started(10s));
    const auto t0 = Clock::now();
    const auto outcome = sup->stop(3s);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(std::get<Unreported>(outcome).text.starts_with("the capture helper exited 0 "));
    EXPECT_EQ(logs.count("the helper's status reader did not finish within 100ms; detaching it"),
              1u);
    EXPECT_TRUE(sup->is_active());  // the stream has not ended
    sup.reset();                    // the detached reader keeps its own state alive
    const std::string grandchild = fake.dir().read("grandchild");
    ASSERT_FALSE(grandchild.empty());
    ::kill(std::stoi(grandchild), SIGKILL);
}

TEST(Supervisor, SpawnFailuresAreTheSystemsText) {
    const auto missing = Supervisor::spawn("/nonexistent/tavro-packet-helper", {"capture"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    const auto nul = Supervisor::spawn("/bin/true", {std::string("a\0b", 3)});
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().to_string(), "Invalid argument (os error 22)");
}

TEST(NamedThread, NameCutAndEverySignalBlocked) {
    std::string name;
    bool int_blocked = false, term_blocked = false;
    auto t = start_named_thread("tavro-packet-helper-123456", [&] {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        int_blocked = sigismember(&mask, SIGINT) == 1;
        term_blocked = sigismember(&mask, SIGTERM) == 1;
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(name, "tavro-packet-he");
    EXPECT_TRUE(int_blocked);
    EXPECT_TRUE(term_blocked);
    // The creator's own mask is untouched.
    sigset_t mine;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

}  // namespace
}  // namespace tavro::supervisor
