// The status page as a browser gets it from the metrics server: the right content types, a
// policy that lets it run only what the server itself serves, and references to nothing else.
#include "service/metrics/metrics_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// The addresses a document refers to: src and href attributes, CSS url() and @import, fetch().
std::vector<std::string> referencesIn(const std::string& text) {
    static const std::regex reference(
        R"re((?:src|href)\s*=\s*["']([^"']*)["']|url\(\s*["']?([^"')]*)|@import\s+["']([^"']*)|fetch\(\s*["'`]([^"'`]*))re",
        std::regex::icase);
    std::vector<std::string> found;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), reference);
         m != std::sregex_iterator(); ++m)
        for (std::size_t group = 1; group < m->size(); ++group)
            if ((*m)[group].matched)
                found.push_back((*m)[group].str());
    return found;
}

TEST(StatusPage, IsServedWithItsOwnFilesAndReferencesOnlyThem) {
    MetricsAddress address;
    std::string error;
    ASSERT_TRUE(startMetricsServer(address, error)) << error;
    httplib::Client client(address.host, address.port);

    const struct {
        const char* path;
        const char* type;
    } files[] = {{"/", "text/html; charset=utf-8"},
                 {"/status.js", "text/javascript; charset=utf-8"},
                 {"/status.css", "text/css; charset=utf-8"}};
    std::vector<std::string> references;
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const auto response = client.Get(file.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->get_header_value("Content-Type"), file.type);
        const std::string policy = response->get_header_value("Content-Security-Policy");
        for (const char* rule : {"default-src 'self'", "script-src 'self'", "style-src 'self'"})
            EXPECT_NE(policy.find(rule), std::string::npos) << policy;
        EXPECT_FALSE(response->body.empty());
        // The policy would silently block inline code and another origin's files.
        EXPECT_EQ(response->body.find("://"), std::string::npos);
        EXPECT_FALSE(std::regex_search(response->body,
                                       std::regex(R"(<script(?![^>]*\bsrc=)|<style|\sstyle=)")));
        for (std::string& r : referencesIn(response->body))
            references.push_back(std::move(r));
    }

    for (const char* own : {"/status.js", "/status.css", "/status"})
        EXPECT_NE(std::find(references.begin(), references.end(), own), references.end()) << own;
    for (const std::string& r : references) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(r.starts_with("/") && !r.starts_with("//"));
        const auto response = client.Get(r);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
}

} // namespace
