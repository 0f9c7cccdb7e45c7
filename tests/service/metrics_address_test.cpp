/*
 * Runs parseMetricsAddress over a table of texts, comparing its verdict and, for accepted texts,
 * the host and port.
 */
#include "service/metrics/metrics_server.h"

#include <gtest/gtest.h>

namespace {

// Where the metrics go: loopback unless a host is named; anything else is refused.
TEST(MetricsAddress, ParsesHostAndPortOrRefuses) {
    // A missing host means 127.0.0.1. An IPv6 host needs brackets, since its own colons would hide
    // where the port starts. Port 0 is accepted, 65536 refused.
    const struct {
        const char* text;
        bool parses;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9561", true, "127.0.0.1", 9561}, {"9561", true, "127.0.0.1", 9561},
        {":9561", true, "127.0.0.1", 9561},          {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9561", true, "::1", 9561},           {"localhost:0", true, "localhost", 0},
        {"", false, "", 0},                          {"host:", false, "", 0},
        {"host:65536", false, "", 0},                {"host:-1", false, "", 0},
        {"host:95x", false, "", 0},                  {"::1:9561", false, "", 0},
    };
    for (const auto& c : cases) {
        MetricsAddress address;
        EXPECT_EQ(parseMetricsAddress(c.text, address), c.parses) << c.text;
        // Refused rows carry filler in host and port, so the address left after a refusal is not
        // checked.
        if (c.parses) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        }
    }
}

} // namespace
