#include "service/storage/initial_files.h"

#include "common/activity_log.h"
#include "common/file_io.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "service/core/configuration.h"
#include "service/storage/channel_writer.h"
#include "service/storage/data_directory.h"
#include "service/storage/waveform_file.h"
#include "service/storage/written_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t fillBlockBytes = bytesPerMegabyte;
constexpr char fillByte = '0';

void reportFileNotCreated(const std::string& path, int error) {
    reportStorageFailure("File not created (" + path + "): " + std::strerror(error));
}

// A short file would pass for the channel's loop: it goes, and the next start tries again.
void removeShortLoopFile(const std::string& path, int error) {
    ::unlink(path.c_str());
    reportFileNotCreated(path, error);
}

// True when the file is written whole; it still waits for the sync of the written files.
bool createLoopFile(const std::string& path, int sizeMegabytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        reportFileNotCreated(path, errno);
        return false;
    }
    static const std::vector<char> fill(fillBlockBytes, fillByte);
    bool written = true;
    for (int block = 0; block < sizeMegabytes && written; ++block)
        written = writeFully(fd, fill.data(), fill.size());
    written = written && noteFileWritten(fd, path, fill.size() * std::size_t(sizeMegabytes));
    const int error = closeAfterWrites(fd, written);
    if (error == 0)
        return true;
    removeShortLoopFile(path, error);
    return false;
}

// The new loop files and directories reach the disk before any row or resume time can count
// on them: a loop file that a power cut left short would pass for the channel's loop.
void settleLoopFiles(const std::vector<std::string>& created) {
    const bool synced = syncWrittenFiles();
    const int error = errno;
    for (const std::string& path : created) {
        if (synced)
            ActivityLog::write("File created (" + path + ")");
        else
            removeShortLoopFile(path, error);
    }
}

} // namespace

// The channels and the station directory are read as the loader and the writer read them, so
// every loop file is made where the writer looks for it. The file's keys are looked up in one
// reading of it (read again only when it changes), not read anew for each channel.
void createInitialFiles() {
    const std::string& dataPath = dataSourceSettings().dataPath;
    ProfileSnapshot file(configurationFile);
    std::vector<std::string> created;
    const int sections = configuredGroupCount();
    for (int s = 1; s <= sections; ++s) {
        const std::string section = groupSection(s);
        const std::string station = readStationCode(section);
        const std::vector<std::string> codes = channelCodes(readChanList(section));
        if (codes.empty())
            continue;
        const std::string dir = stationDirectory(dataPath, station);
        const std::string* level = &dataPath;
        int error = makeDirectory(dataPath);
        if (error == 0) {
            level = &dir;
            error = makeDirectory(dir);
        }
        if (error != 0) { // its files cannot be made: the directory's is the reason to tell
            reportStorageFailure(directoryNotMade(*level, error));
            continue;
        }
        for (const std::string& code : codes) {
            const std::string name =
                file.readString(section, fileKey(code), "", initialFileNameCapacity);
            if (name.empty())
                continue;
            if (!isPlainFileName(name)) {
                ActivityLog::write(fileKey(code) + " of " + section +
                                   " is not a plain file name, no file created: '" + name + "'");
                continue;
            }
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                continue;
            if (createLoopFile(path, file.readInt(section, sizeMegabytesKey, 1)))
                created.push_back(path);
        }
    }
    settleLoopFiles(created);
}
