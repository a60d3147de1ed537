#pragma once
// Test support: what the stand-in agent recorded of one live capture, in
// the order it arrived, and small process helpers for the live tests.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "trace_grpc/standin_agent.hpp"

namespace tavro::helper::test_support {

using trace_grpc::test_support::Records;

struct AgentView {
    std::vector<nlohmann::json> packet_rows;
    std::vector<nlohmann::json> stats_rows;
    // Message kinds in arrival order ("segment_end", "event_batch:stats", ...).
    std::vector<std::string> order;
};

inline AgentView view_of(const Records& records, const std::string& name) {
    AgentView v;
    for (const auto& r : records) {
        if (r.value("event", "") != "request") continue;
        for (const auto& m : r["messages"]) {
            const std::string kind = m.value("kind", "");
            if (kind == "event_batch") {
                const std::string event = m.value("event_name", "");
                auto& into = event == name + "/packets" ? v.packet_rows : v.stats_rows;
                if (event != name + "/packets" && event != name + "/stats") continue;
                for (const auto& row : m["rows"]) into.push_back(row);
                v.order.push_back(event == name + "/packets" ? "packets" : "stats");
            } else {
                v.order.push_back(kind);
            }
        }
    }
    return v;
}

// The packet rows of an event recorded by an agent run with --seq-port: the
// sequence numbers of the test's datagrams, each once, and the rest.
struct SeqRows {
    std::uint64_t rows = 0;  // every packet row, the test's or not
    std::set<std::uint64_t> seq;
    std::uint64_t duplicates = 0;
};

inline SeqRows seq_rows(const Records& records, const std::string& event) {
    SeqRows a;
    for (const auto& r : records) {
        if (r.value("event", "") != "request") continue;
        for (const auto& m : r["messages"]) {
            if (m.value("kind", "") != "event_batch" || m.value("event_name", "") != event) {
                continue;
            }
            a.rows += m.value("num_rows", std::uint64_t{0});
            for (const auto& s : m.value("seq", nlohmann::json::array())) {
                if (s.is_number_unsigned() && !a.seq.insert(s.get<std::uint64_t>()).second)
                    ++a.duplicates;
            }
        }
    }
    return a;
}

// Runs a command through the shell and returns its stdout; the exit code
// goes to `code`. Commands and arguments are test-controlled.
inline std::string shell(const std::string& command, int* code = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace tavro::helper::test_support
