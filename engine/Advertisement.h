// The advertisement schedule: while the launcher is open, a thread of the engine decides once a
// minute whether one of the two advertisement pages is due, and starts a pop-up on it. The first
// kind is shown about once a day, the second complements it; the times of the last showings are
// kept in the settings file (AdOneTime, AdTwoTime) so the schedule survives restarts.
//
// The decisions are plain functions of their inputs (stamps, document values, clock, flags);
// RunAdvertisementLoop only gathers the inputs, loops, sleeps and carries the decisions out.
// Every clock is read through platform::GetEnv(), so tests drive the schedule without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Env.h"

namespace engine {

constexpr uint64_t kAdEvaluationIntervalMs = 60000;  // between two evaluations (more than)
constexpr uint64_t kPopupSpacingMs = 60000;          // after any pop-up, before an advertisement
constexpr uint32_t kAdLoopSleepMs = 100;
constexpr uint32_t kAdChecksPollMs = 200;
constexpr int64_t kFirstKindGapSeconds = 21600;      // 6 hours
constexpr int64_t kSecondKindGapSeconds = 7200;      // 2 hours
constexpr int64_t kConfigFreshMs = 259199999;        // older than this (72 hours or more): shown
constexpr uint64_t kStreamingShareNeeded = 30;       // percent of the content present

// --- calendar time: seconds since 1970-01-01 00:00 UTC ------------------------------------------

// Days from 1970-01-01 to the date, months and days outside their range carried over as the C
// library's mktime does (month 13 is January of the next year, day 0 the last of the month before).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The calendar time of a UTC time (milliseconds left out).
int64_t CalendarSeconds(const platform::CalendarTime& utc);
// The day number of a calendar time: seconds / 86400, truncated toward zero.
int64_t DayNumber(int64_t seconds);

// "%04d-%02d-%02d-%02d-%02d": year, month, day, hour, minute of a local time.
std::string FormatAdTimeStamp(const platform::CalendarTime& local);
// The parse rule: the year is the text's leading integer, the month the integer after the first
// "-", the day, hour and minute each after the next "-"; a missing "-" fails. The result is that
// local date and time with 0 seconds taken as standard time (no daylight saving), turned into a
// calendar time with the zone's standard bias (UTC = local + bias).
bool ParseAdTimeStamp(const std::string& text, int32_t standardBiasSeconds, int64_t* seconds);

// --- decisions ----------------------------------------------------------------------------------

// The longest address the browser takes (UTF-16 units); a longer one is refused, never cut.
constexpr size_t kMaxWebAddressLength = 2083;

// Whether an address may be handed to a pop-up: http and https only (the address comes from the
// network; a file, script or program address is refused), at most kMaxWebAddressLength long.
bool IsWebAddress(const std::string& address);

// The start of the thread (after the streaming wait): whether advertisements are wanted in this
// run at all, and with which show-first before the configuration test. No value: the thread ends.
std::optional<bool> AdvertisementGate(bool streaming, const std::string& firstInit, const std::string& popad,
                                      bool entered, uint64_t bytesPresent, uint64_t bytesTotal);
// The configuration test: show-first after it. A subdirectory in the config folder means the game
// has run; then the first kind is shown only when its configuration file is at least 72 hours old.
// Without a subdirectory the first kind is shown.
bool ConfigurationTest(bool showFirst, bool configHasSubdirectory, bool ageKnown, int64_t ageMs);

enum class AdKind { kNone, kFirst, kSecond };

// Which kind is due now (`now` a calendar time) after the stamps read from the settings file.
AdKind DueAdvertisement(const std::string& adOneTime, const std::string& adTwoTime, int64_t now,
                        int32_t standardBiasSeconds);

struct AdEvaluation {
  std::string adOneTime;  // as read (200-character buffer)
  std::string adTwoTime;
  std::string ad1url;  // from the patch information document
  std::string ad2url;
  int64_t now = 0;                   // calendar time
  platform::CalendarTime nowLocal;   // the same moment in local time, for the stamp
  int32_t standardBiasSeconds = 0;
  uint64_t tickMs = 0;               // millisecond tick now
  uint64_t lastPopupTickMs = 0;      // of the last pop-up of either thread
};

struct AdAction {
  AdKind due = AdKind::kNone;
  // The decision is carried out (more than kPopupSpacingMs since the last pop-up). A decision
  // that is not is dropped; the next evaluation decides anew.
  bool carriedOut = false;
  std::string stampKey;  // "AdOneTime" or "AdTwoTime" when carried out
  std::string stamp;     // the stamp written to it
  std::string url;       // the page to open; empty when the address is empty or refused
  std::string refused;   // an address that was given but is no web address (to be noted)
};

// One evaluation: what is due and what to do about it.
AdAction EvaluateAdvertisement(const AdEvaluation& in);

// --- the thread -----------------------------------------------------------------------------------

// What the thread shares with the update run. The references outlive the thread.
struct AdvertisementContext {
  const std::atomic<bool>* stop = nullptr;        // the engine's stop flag
  const std::atomic<bool>* checksDone = nullptr;  // streaming runs: the update run's checks are done
  const std::atomic<uint64_t>* bytesPresent = nullptr;  // streaming content
  const std::atomic<uint64_t>* bytesTotal = nullptr;
  std::atomic<uint64_t>* lastPopupTick = nullptr;  // shared with the update run's pop-ups
  bool streaming = false;
  std::string root;              // the game root
  std::string settingsPath;      // launcher.ini
  std::string patchInfoPath;     // the local copy of the patch information document
  std::string firstInit;         // FirstInit as read at start
  // Starts an advertisement pop-up on a page (on a user-interface thread of its own). Called on
  // the advertisement thread.
  std::function<void(const std::string& url)> startPopup;
  // Notes a line for the update log (a refused address). Called on the advertisement thread.
  std::function<void(const std::string& line)> note;
};

// The body of the advertisement thread. Returns when the stop flag is set (noticed within about
// kAdLoopSleepMs), or early when advertisements are not wanted in this run.
void RunAdvertisementLoop(const AdvertisementContext& context);

}  // namespace engine
