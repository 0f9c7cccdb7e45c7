// Small scoped changes of process state for tests.
#pragma once

#include "common/message_box.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Runs the test in another working directory and comes back afterwards.
class ScopedWorkingDirectory {
  public:
    explicit ScopedWorkingDirectory(const std::string& directory) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer))
            previous_ = buffer;
        if (::chdir(directory.c_str()) != 0)
            std::abort();
    }
    ~ScopedWorkingDirectory() { (void)!::chdir(previous_.c_str()); }

  private:
    std::string previous_;
};

// Sets (or, with nullptr, removes) an environment variable for the test.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadValue_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (hadValue_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::string old_;
    bool hadValue_ = false;
};

// Records every message box instead of showing it.
struct RecordedBox {
    std::string text;
    std::string title;
    MessageIcon icon;
};

class MessageRecorder {
  public:
    MessageRecorder() {
        boxes().clear();
        previous_ = installMessageBoxHook(&record);
    }
    ~MessageRecorder() { installMessageBoxHook(previous_); }
    static std::vector<RecordedBox>& boxes() {
        static std::vector<RecordedBox> recorded;
        return recorded;
    }

  private:
    static void record(std::string_view text, std::string_view title, MessageIcon icon) {
        boxes().push_back({std::string(text), std::string(title), icon});
    }
    MessageBoxHook previous_;
};
