// The service as systemd sees it: the test plays the manager's side, a datagram socket named by
// NOTIFY_SOCKET, and reads what tarvik --headless tells it while nrts-sim sends.
#include "dblib/sql_statement.h"
#include "dblib/transaction.h"
#include "e2e/e2e_fixture.h"
#include "support/scoped.h"

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The manager's end of the notification socket: every datagram the service sends, with the time
// it arrived.
class ManagerSocket {
  public:
    explicit ManagerSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~ManagerSocket() {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // The next datagram within `limit`; empty when none came.
    std::string next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Reads until a datagram holds `text`; false when none did within `limit`.
    bool waitFor(const std::string& text, std::chrono::seconds limit,
                 std::string* found = nullptr) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string message = next(std::chrono::milliseconds(200));
            if (message.find(text) != std::string::npos) {
                if (found)
                    *found = message;
                return true;
            }
        }
        return false;
    }

    // Reads until no datagram has held `text` for `quiet`; false when that did not happen within
    // `limit`.
    bool waitForSilence(const std::string& text, std::chrono::seconds quiet,
                        std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        auto last = Clock::now();
        while (Clock::now() < deadline) {
            if (next(std::chrono::milliseconds(100)).find(text) != std::string::npos)
                last = Clock::now();
            else if (Clock::now() - last >= quiet)
                return true;
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

using ServiceManager = EndToEnd;

// Holds every write of FILELIST in a transaction of the test's own connection, as a long
// statement of another program would.
void holdCatalogueWrites(Database database) {
    ASSERT_TRUE(beginTransaction());
    SqlStatement hold;
    const std::string table = schemaRegistry().tableName("FILELIST");
    const std::string text = database == Database::postgresql
                                 ? "LOCK TABLE " + table + " IN EXCLUSIVE MODE"
                                 : "UPDATE " + table + " SET " +
                                       schemaRegistry().columnName("FILELIST", "LCODE") + "=" +
                                       schemaRegistry().columnName("FILELIST", "LCODE");
    ASSERT_NE(hold.execute(text), SqlResult::error);
}

TEST_P(ServiceManager, SaysReadyAndPingsOnlyWhileTheWorkerProgresses) {
    ManagerSocket manager(work.file("notify"));
    ASSERT_TRUE(manager.bound());
    const ScopedEnvironment socket("NOTIFY_SOCKET", work.file("notify").c_str());
    const ScopedEnvironment watchdog("WATCHDOG_USEC", "300000");
    // No statement timeout, and a second for the network: a statement that a lock holds longer
    // than that is a hang (with a statement timeout it would fail within its bound, and the
    // worker go on).
    config("DATABASE", "KEEPALIVE", "0");
    config("DATABASE", "NETWORK_TIMEOUT", "1");
    config("DATABASE", "STATEMENT_TIMEOUT", "0");
    SimProcess sim(simOptions(begin + 3650 * 86400.0)); // far more than it stores meanwhile
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});

    std::string status;
    ASSERT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(60))) << log();
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(30), &status)) << log();
    EXPECT_NE(status.find("STATUS=127.0.0.1 "), std::string::npos) << status;
    EXPECT_NE(status.find(", 3 channels, last block "), std::string::npos) << status;
    const auto stored = Clock::now() + std::chrono::seconds(60);
    while (rows().size() < 2 && Clock::now() < stored)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(rows().size(), 2u) << log();

    holdCatalogueWrites(GetParam());
    EXPECT_TRUE(
        manager.waitForSilence("WATCHDOG=1", std::chrono::seconds(2), std::chrono::seconds(30)));
    EXPECT_TRUE(service.running());
    rollbackTransaction();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(30))) << log();
    EXPECT_TRUE(manager.waitFor("STATUS=127.0.0.1 connected", std::chrono::seconds(30)));

    // A reload is announced and its end is READY=1 again.
    service.signal(SIGHUP);
    EXPECT_TRUE(manager.waitFor("RELOADING=1", std::chrono::seconds(30))) << log();
    EXPECT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(30))) << log();

    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", std::chrono::seconds(5)));
}

STORAGE_TEST_SUITE(ServiceManager);

} // namespace
