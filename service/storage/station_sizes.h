// The station's stored size that the trimming keeps between blocks.
//
// The trimming compares a station's stored size with its loop size before every block. The sum
// is asked of the database once and then kept: moved by the size of every row the service adds
// or extends, with the same formula on the same rounded values the database holds, and forgotten
// (to be asked again) wherever it may no longer be the database's: a failed statement of the
// station, a row of unknown size deleted, a trimming, a new connection, a reload. Another
// program's rows go unseen until then, so the trimming asks again before it trims.
#pragma once

#include "service/storage/catalogue_statements.h"

#include <string>

// Makes the trimming ask for the station's stored size again (at the start and after a reload).
void forgetStationLoopBytes(const std::string& station);
// The same for every station, and the written rows' sizes too (their batch was taken back).
void forgetAllStationLoopBytes();
// The kept sums of every station, the written rows' sizes left: rows of stations not known went.
void forgetEveryKeptSum();

// The kept sum of the station; false when none is kept.
bool knownStationLoopBytes(const std::string& station, double& bytes);
// Keeps the sum the database gave.
void keepStationLoopBytes(const std::string& station, double bytes);

// A change of the station's rows failed: whether it took effect is not known.
void changeFailed(const std::string& station);
// A query of the station failed: the connection may be in trouble, the size is asked again.
Lookup noted(const std::string& station, Lookup found);

// A row that a loop statement changed would count only in a data path of its own making; then
// the size is asked again.
void loopRowChanged(const std::string& station, const std::string& path);
// The service wrote a segment file's row (the values as the database holds them): the kept sum
// moves by its size. `oneRow` says the UPDATE changed exactly one row.
void segmentRowAdded(const std::string& station, const std::string& code, const std::string& path,
                     double rate, double duration);
void segmentRowExtended(const std::string& station, const std::string& code,
                        const std::string& path, double duration, bool oneRow);

// The bytes of a segment file from its row: the header and four bytes a sample. The trimming
// sums them in SQL and subtracts them in C++; both say it here.
std::string storedBytesSql();
double storedBytes(double rate, double duration);
