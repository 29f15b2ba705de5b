/*
 * Plays a sound file through a DirectShow filter graph and repeats it by polling. Open builds the
 * graph; playback, volume and looping do nothing until it has succeeded. The caller starts
 * playback with Run and must keep calling LoopIfCompleted for the sound to repeat. COM must be
 * initialised on the thread, or Open fails.
 */
#include "shell/ui/MusicPlayer.h"

#include "platform/win32/Win32.h"

#include <dshow.h>

#include "platform/Text.h"

namespace shell {

namespace {

template <typename T>
void ReleaseInterface(T** p) {
  if (*p != nullptr) {
    (*p)->Release();
    *p = nullptr;
  }
}

}  // namespace

bool MusicPlayer::Open(const std::string& path) {
  Release();
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&graph_)))) {
    graph_ = nullptr;
    return false;
  }
  graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_));
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  graph_->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio_));
  graph_->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking_));
  const std::u16string wide = platform::Utf8ToUtf16(path);
  // The audio interface is not required: without it only SetFullVolume has no effect.
  if (control_ == nullptr || events_ == nullptr || seeking_ == nullptr ||
      FAILED(graph_->RenderFile(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr))) {
    Release();
    return false;
  }
  ready_ = true;
  // Positions count in units of 100 nanoseconds, so 3 seconds are 30,000,000.
  seeking_->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  LONGLONG duration = 0;
  if (SUCCEEDED(seeking_->GetDuration(&duration))) duration_ = duration;
  return true;
}

void MusicPlayer::Release() {
  if (control_ != nullptr) control_->Stop();
  ReleaseInterface(&seeking_);
  ReleaseInterface(&audio_);
  ReleaseInterface(&events_);
  ReleaseInterface(&control_);
  ReleaseInterface(&graph_);
  ready_ = false;
}

void MusicPlayer::SetFullVolume() {
  // The scale is hundredths of a decibel of attenuation, so 0 is the loudest.
  if (ready_ && audio_ != nullptr) audio_->put_Volume(0);
}

void MusicPlayer::Run() {
  if (ready_) control_->Run();
}

void MusicPlayer::Pause() {
  if (ready_) control_->Pause();
}

void MusicPlayer::LoopIfCompleted() {
  if (!ready_) return;
  long code = 0;
  // A timeout of 0 makes this a poll: while the sound plays the call fails at once, and nothing is
  // done.
  if (SUCCEEDED(events_->WaitForCompletion(0, &code)) && code > 0) {
    LONGLONG start = 0;
    LONGLONG stop = duration_;
    seeking_->SetPositions(&start, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame, &stop,
                           AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame);
    control_->Run();
  }
}

}  // namespace shell
