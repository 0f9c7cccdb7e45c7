// The acquisition loop: one NRTS connection after another; every data message's samples go
// into their channel's block, and blocks go to the channel writer.
#pragma once

#include "nrts/connection.h"
#include "nrts/samples.h"
#include "service/core/group_table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Settings of the loop. The port is the NRTS one unless the command line names another.
struct AcquisitionSettings {
    int port = nrtsPort;
    // Pause after a connection that could not be made or brought no data, so that a refused
    // server is not contacted in a tight loop; a connection that ended after data reconnects
    // at once.
    std::chrono::milliseconds reconnectPause{1000};
};
AcquisitionSettings& acquisitionSettings();

// Run-time reset of a channel: no segment, an empty block, the stored resume time.
void resetChannelState(int group, ChannelRecord& channel);
void resetAllChannels(GroupTable& table);

// At the start of each connection: every channel's interval is compared anew, and channels held
// after a failed block are asked for again.
void startConnectionState(GroupTable& table);

// Adds a packet to its channel's block, writing the block first when the packet does not
// continue it, when it would pass 4900 samples, or for channels of 1 sample per second or less.
// A channel catching up on old data lets a full block that continues its segment file run on
// into the next, and writes them when the last is full (up to blocksPerWrite in one write). A
// packet of no configured channel is dropped. When the block cannot be stored, the channel's
// resumeTime goes back to the block's start and the channel is held: its packets are dropped until
// the next connection asks for them again.
void dispatchPacket(const WaveformPacket& packet);
// The same for a packet whose channel is known: table.groups[group].channels[index].
void dispatchPacketTo(int group, int index, const WaveformPacket& packet);

// The full blocks that wait for the next to run on into go by themselves; the rest of each stays
// buffered. When the stream pauses (the connection has waited resumeIdleFlushDelay) or ends.
void storeJoinedBlocks();

// " %-5s  %-4s  %s  %-6s " of station, channel, first-sample time and second name.
std::string packetStatusText(const WaveformPacket& packet);

// One connection, from "Connecting..." to "Connection closed". Returns whether any data
// message arrived. A reload ends it before the next packet is used.
bool runConnection();

// The thread that runs connection after connection for the life of the process. pause and
// resume are counted; the thread parks only at its safe points (between two packets, while it
// waits for a message, between two connections).
class AcquisitionWorker {
  public:
    static AcquisitionWorker& instance();

    // Resets every channel and starts the thread.
    void start();
    void pause();
    void resume();
    // Blocks until the thread is parked (at once when it has not started).
    void waitUntilParked();
    // Called by the thread at its safe points; `now` from a look at the clock just made.
    void safePoint();
    void safePoint(std::chrono::steady_clock::time_point now);
    // Pauses not yet matched by a resume.
    int pauseCount();
    // A rebuilt channel table starts from the stored resume times, so the open connection, which
    // goes on from where the old table stood, must give way to a new request; otherwise the
    // samples that the reload dropped from the blocks would never be asked for again.
    void requestNewConnection() { newConnection_ = true; }
    bool newConnectionRequested() const { return newConnection_; }
    void clearNewConnectionRequest() { newConnection_ = false; }

    // A block that could not be stored holds its channel until the next connection asks for it
    // again; the connection gives way once the reconnect pause has passed since the failure, so
    // the other channels flow meanwhile and a failing disk or database is not hammered. Worker
    // thread only.
    void noteStoreFailure();
    // A block stored: the first after a failure logs that storing works again.
    void noteStored(double blockStart);
    // For the service manager's status: whether a connection is open, and the start of the
    // block stored last (0: none yet). Safe from any thread.
    bool connected() const { return connected_; }
    double lastStoredBlock() const { return lastStoredBlock_; }
    void setConnected(bool connected) { connected_ = connected; }
    void clearStoreFailure() { storeFailed_ = false; }
    bool storeFailed() const { return storeFailed_; }
    bool retryDue() const;

    // Whether the thread is not stuck: it has passed a safe point (every packet, every look for
    // data) within `limit`, or it waits where nothing can hang (parked, connecting, pausing
    // between connections), or it has not started. From a block that could not be stored until
    // one is stored, nothing but parking counts: a worker whose every block fails is doing no
    // work, and the watchdog is to see it. Safe from any thread.
    bool progressedWithin(std::chrono::steady_clock::duration limit) const;
    // Seconds since the thread last passed a safe point.
    double secondsSinceProgress() const;
    // Around a connection attempt: a server that does not answer is no stuck worker.
    void setConnecting(bool connecting) { waiting_ = connecting; }

    // Held by the worker while it writes a block (file, catalogue, resume time).
    std::timed_mutex& storeLock() { return storing_; }
    // At shutdown: waits up to `limit` for the block being written, and keeps the worker from
    // starting another, so that no block is left half stored when the process ends. False when
    // the worker was still in its block after `limit`.
    bool finishStoring(std::chrono::milliseconds limit);

  private:
    void noteProgress(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    std::chrono::steady_clock::duration sinceProgress() const;
    void pauseBetweenConnections();

    std::atomic<std::int64_t> progress_{0}; // steady clock, nanoseconds
    std::atomic<bool> waiting_{false};      // connecting or pausing between connections
    std::atomic<bool> storeFailing_{false}; // from a failed block until one is stored
    std::atomic<bool> connected_{false};
    std::atomic<double> lastStoredBlock_{0};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<int> pauses_{0}; // changed under lock_; read without it at a safe point
    bool parked_ = false;
    bool started_ = false;
    std::atomic<bool> newConnection_{false};
    bool storeFailed_ = false;
    bool recovering_ = false;
    std::chrono::steady_clock::time_point storeFailure_{};
    std::timed_mutex storing_;
    std::atomic<bool> storingFinished_{false};
    std::atomic<bool> storingStopped_{false}; // finishStoring holds the store lock
    std::thread thread_;
};

// Rebuilds the channel table from the configuration file while the worker is parked: empties
// it, loads it again, resets every channel, refills the list, asks for a new connection and
// resumes the worker. The caller has paused the worker; two reloads never run at the same time.
void reloadConfiguration();
