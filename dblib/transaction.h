// One transaction on the process's connection for a batch of statements that must stand or go
// together (the catalogue rows of a batch of blocks), so that the database commits once per
// batch instead of once per statement.
//
// Between batches the connection commits every statement by itself, as it always has. While a
// batch is open the driver begins the transaction with the next statement; a connection that is
// replaced meanwhile (a reconnect after a failed statement) takes the batch's open state along
// and its work up to then is lost: such a batch never commits, its commit reports the loss.
// Results are flags; a failure is logged with the driver's message.
#pragma once

// Opens the batch: the connection stops committing every statement. True when a batch is open
// afterwards (also when one already was); false without a connection that accepts it.
bool beginTransaction();

// Whether a batch is open, and whether one of its statements has failed (some databases refuse
// every further statement of such a transaction: it can only be rolled back).
bool transactionOpen();
bool transactionFailed();

// Commits the batch and lets the connection commit every statement again. True when the batch's
// work is in the database (or no batch was open); false when the commit failed, a statement of
// the batch failed, or the batch was lost on the way, and then nothing of it stands.
bool commitTransaction();

// Takes the batch's work back and lets the connection commit every statement again.
void rollbackTransaction();

// For the data source: a batch that is open while its connection closes goes with it, and the
// connection opened next takes the open state over (so that nothing of a lost batch commits by
// itself), its work lost; a connection released for good (the program's end) ends the batch.
void closeTransactionBeforeDisconnect(bool forGood);
void noteFailureInTransaction();
void continueTransactionAfterConnect();

// A statement on the connection failed: the connection is probed again before the next one
// (isAlive), and an open batch fails with it.
void noteStatementFailed();
