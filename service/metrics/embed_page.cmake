# Writes OUTPUT, a C++ file that holds the status page's files as raw string literals, so that the
# page is part of the binary and edited as plain HTML, JavaScript and CSS:
#   cmake -DOUTPUT=file.cpp -DHTML=a.html -DSCRIPT=a.js -DSTYLE=a.css -P embed_page.cmake
set(delimiter "tarvik_page")
set(body "// Generated from the status page's files by embed_page.cmake; edit those instead.\n")
string(APPEND body "#include \"service/metrics/status_page.h\"\n")
foreach(pair "HTML;statusPageHtml" "SCRIPT;statusPageScript" "STYLE;statusPageStyle")
    list(GET pair 0 variable)
    list(GET pair 1 function)
    file(READ "${${variable}}" text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${${variable}} holds the literal's closing delimiter")
    endif()
    string(APPEND body "std::string_view ${function}() {\n    return R\"${delimiter}(${text})${delimiter}\";\n}\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
