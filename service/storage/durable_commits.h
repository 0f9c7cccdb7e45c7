// The catalogue's commits are on the disk when they return: the resume times written after a
// commit must never promise rows that a power cut takes away.
//
// SQLite in WAL mode with synchronous NORMAL (what a data source's SyncPragma may ask for) syncs
// its log only at checkpoints, so a commit that returned can be gone after a power cut; the
// service's connection runs with synchronous FULL whatever its data source says. A PostgreSQL
// server makes commits durable unless it runs with fsync or synchronous_commit off; the service
// cannot change that for the server and says so in the log, once.
#pragma once

// Makes the commits of every connection the service opens from now on durable, and those of the
// connection that is open now.
void keepCatalogueCommitsDurable();

// The texts of the log.
inline constexpr const char* sqliteNotDurableText =
    "Catalogue commits may not survive a power cut: SQLite refused synchronous=FULL";
inline constexpr const char* serverNotDurableText =
    "The database server does not make commits durable, a power cut of the server may lose "
    "catalogue rows:";
