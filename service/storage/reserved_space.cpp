#include "service/storage/reserved_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the file holds blocks past the one its last byte lies in.
bool holdsSpacePastItsEnd(const struct stat& st) {
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const off_t used = (st.st_size + block - 1) / block * block;
    return static_cast<off_t>(st.st_blocks) * 512 > used;
}

} // namespace

void reserveAhead(int fd, off_t end, std::size_t bytes) {
    const off_t reached = (end + static_cast<off_t>(bytes)) / segmentReserveBytes;
    if (end > 0 && reached == end / segmentReserveBytes)
        return;
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, end > 0 ? reached * segmentReserveBytes : 0,
                      segmentReserveBytes);
}

void releaseReserve(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && holdsSpacePastItsEnd(st))
        (void)::ftruncate(fd, st.st_size); // the same length: only what lies past it goes
}

void releaseReserve(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && holdsSpacePastItsEnd(st))
        (void)::truncate(path.c_str(), st.st_size);
}
