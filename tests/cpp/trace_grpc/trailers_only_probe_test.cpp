// The trailers-only probe, through the publish call that asks it: an agent
// that ends the call with trailers only did not answer it, one that sent
// its headers first did. This pins what gRPC's internals tell the probe, so
// that a gRPC upgrade that changes it fails here.

#include "trace_grpc/trailers_only_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "trace_grpc/agent_channel.hpp"
#include "trace_grpc/publish_call.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace tavro::trace_grpc {
namespace {

using test_support::StandinAgent;
using namespace std::chrono_literals;

TEST(TrailersOnlyProbe, AnEndWithTrailersOnlyIsNoAnswerAndAnEndAfterTheHeadersIsOne) {
    struct Case {
        const char* name;
        std::vector<std::string> agent_args;
        bool answered;
    };
    const Case cases[] = {
        {"trailers only", {"--mode", "refuse", "--code", "PERMISSION_DENIED"}, false},
        {"after the headers", {"--mode", "fail:0", "--code", "PERMISSION_DENIED"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAgent agent(c.agent_args);
        ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
        auto [call, rx] = PublishCall::start(agent_channel(agent.url()).value().channel);
        std::optional<CallEvent> first;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             !first && std::chrono::steady_clock::now() < until;) {
            if (auto event = rx.try_receive()) {
                first = std::move(*event);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(first && std::holds_alternative<call_event::Answered>(*first));
        EXPECT_EQ(std::get<call_event::Answered>(*first).ok, c.answered);
        // Both end the same way: nothing tells them apart but the probe.
        call->release();
        std::optional<grpc::Status> status;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !status && std::chrono::steady_clock::now() < until;) {
            auto event = rx.try_receive();
            if (!event) {
                std::this_thread::sleep_for(5ms);
            } else if (auto* end = std::get_if<call_event::Finished>(&*event)) {
                status = end->status;
            }
        }
        ASSERT_TRUE(status) << "the call never ended";
        EXPECT_EQ(status->error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
