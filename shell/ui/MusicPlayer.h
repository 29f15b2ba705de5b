// The background music: a media graph built for one sound file, run, paused and looped at its end.
// User-interface thread only (COM initialised there).
#pragma once

#include <string>

struct IGraphBuilder;
struct IMediaControl;
struct IMediaEventEx;
struct IBasicAudio;
struct IMediaSeeking;

namespace shell {

class MusicPlayer {
 public:
  MusicPlayer() = default;
  ~MusicPlayer() { Release(); }
  MusicPlayer(const MusicPlayer&) = delete;
  MusicPlayer& operator=(const MusicPlayer&) = delete;

  // Releases any earlier graph and builds one for the file; true when it can be played.
  bool Open(const std::string& path);
  void Release();
  bool ready() const { return ready_; }
  void SetFullVolume();
  void Run();
  void Pause();
  // Called by the music timer: when playback has completed, starts it again from the beginning.
  void LoopIfCompleted();

 private:
  IGraphBuilder* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  IMediaEventEx* events_ = nullptr;
  IBasicAudio* audio_ = nullptr;
  IMediaSeeking* seeking_ = nullptr;
  long long duration_ = 0;
  bool ready_ = false;
};

}  // namespace shell
