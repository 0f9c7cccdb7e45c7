// The status page served at / by the metrics server: its HTML, script and style, built into the
// binary from status_page.html, status_page.js and status_page.css beside this header.
#pragma once

#include <string_view>

std::string_view statusPageHtml();
std::string_view statusPageScript();
std::string_view statusPageStyle();
