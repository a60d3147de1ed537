// The supervisor's status reader takes the helper's stdout as it comes: any
// bytes, in reads of any size. The input goes through a packet socket in
// chunks that its first byte chooses, so every read returns one chunk and a
// line may be cut anywhere, a carriage return from its line feed included.
// The reader must end in the state that the same lines give when handed
// over one at a time: split at line feeds, one trailing carriage return
// dropped, a last line without its line feed kept, and the reading ended by
// the first line that is not UTF-8.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "base/utf8.hpp"
#include "supervisor/status_reader.hpp"
#include "supervisor/supervisor_state.hpp"
#include "supervisor/unique_fd.hpp"

namespace {

using tavro::supervisor::SharedState;
using tavro::supervisor::SupervisorState;

void check(bool ok) {
    if (!ok) std::abort();
}

// The lines as the reader must see them, one by one.
void hand_over_lines(SharedState& shared, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        std::string_view line = bytes.substr(0, lf);
        bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!tavro::is_valid_utf8(line)) return;
        tavro::supervisor::handle_status_line(shared, line);
    }
}

// Writes `bytes` as packets of the sizes that `seed` picks, then closes.
void send_chunks(int fd, std::string_view bytes, std::uint8_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    while (!bytes.empty()) {
        state = state * 1103515245u + 12345u;
        // Mostly short chunks, now and then one as large as the reader's
        // buffer (a larger packet would be cut short by its read).
        const std::size_t size =
            (state >> 16) % 8 == 0 ? 1 + (state >> 8) % 8192 : 1 + (state >> 16) % 24;
        const std::string_view chunk = bytes.substr(0, size);
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        bytes.remove_prefix(chunk.size());
    }
    ::close(fd);
}

bool same(const SupervisorState& a, const SupervisorState& b) {
    return a.started == b.started && a.reader_error == b.reader_error && a.stopped == b.stopped &&
           a.counters == b.counters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    std::thread writer(send_chunks, fds[1], bytes, data[0]);
    auto shared = std::make_shared<SharedState>();
    tavro::supervisor::read_status_stream(shared, tavro::supervisor::UniqueFd(fds[0]));
    writer.join();

    SharedState expected;
    hand_over_lines(expected, bytes);
    check(shared->state.reader_done);
    check(shared->reader_finished.load());
    check(same(shared->state, expected.state));
    // A stopped line's counters are the last word.
    if (shared->state.stopped) check(shared->state.counters == shared->state.stopped->counters);
    return 0;
}
