#include "service/storage/reserved_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the regular file holds blocks past the one its last byte lies in.
bool holdsSpacePastItsEnd(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return false;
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

// The same length: only what lies past it goes.
void releaseReserve(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && holdsSpacePastItsEnd(st))
        (void)::ftruncate(fd, st.st_size);
}

void releaseReserve(const std::string& path, const struct stat& st) {
    if (holdsSpacePastItsEnd(st))
        (void)::truncate(path.c_str(), st.st_size);
}
