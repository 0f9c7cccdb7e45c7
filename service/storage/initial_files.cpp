#include "service/storage/initial_files.h"

#include "common/activity_log.h"
#include "common/profile.h"
#include "service/core/configuration.h"
#include "service/storage/channel_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t fillBlockBytes = 1048576;
constexpr char fillByte = '0';

bool writeAll(int fd, const char* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The CHAN list split at "," with empty pieces dropped; blanks stay, letters keep their case.
std::vector<std::string> pieces(const std::string& chan) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= chan.size()) {
        const std::size_t comma = std::min(chan.find(',', start), chan.size());
        if (comma > start)
            out.push_back(chan.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void createLoopFile(const std::string& path, int sizeMegabytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static const std::vector<char> fill(fillBlockBytes, fillByte);
    bool written = true;
    for (int block = 0; block < sizeMegabytes && written; ++block)
        written = writeAll(fd, fill.data(), fill.size());
    ActivityLog::write("File created (" + path + ")");
    ::close(fd);
}

} // namespace

void createInitialFiles() {
    const int sections = readProfileInt(configurationFile, "SYSTEM", "GROUPS", 0);
    for (int s = 1; s <= sections; ++s) {
        const std::string section = "GROUP" + std::to_string(s);
        const std::string chan = readProfileString(configurationFile, section, "CHAN", "", 127);
        for (const std::string& piece : pieces(chan)) {
            std::string dir = readProfileString(configurationFile, "DATA", "DIR", "", 1023);
            makeDirectory(dir);
            const std::string station =
                readProfileString(configurationFile, section, "STATION", "", 1023);
            dir += "/" + station;
            makeDirectory(dir);
            const std::string name =
                readProfileString(configurationFile, section, "FILE_" + piece, "", 1023);
            if (name.empty())
                continue;
            if (!isPlainFileName(name)) {
                ActivityLog::write("FILE_" + piece + " of " + section +
                                   " is not a plain file name, no file created: '" + name + "'");
                continue;
            }
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                continue;
            createLoopFile(path, readProfileInt(configurationFile, section, "SIZEMB", 1));
        }
    }
}
