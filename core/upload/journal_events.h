// An engine's typed events into a batch journal's recorder.
#pragma once

#include "core/upload/events.h"
#include "core/upload/journal.h"

namespace orvel {

// Hands one engine event to the recorder; event types not listed here fall to the last catch-all
// and are ignored.
inline void recordUploadEvent(JournalRecorder& recorder, const UploadEvent& e) {
    // A failed file and a skipped asset both go to fileFailed, which keeps finish from closing the
    // journal.
    std::visit(Overloaded{
                   [&](const event::FileResumed& v) {
                       // Events with no item are dropped, since the recorder finds a file only by
                       // the item's device name and kind.
                       if (v.item) recorder.fileResumed(*v.item, v.breakPoint);
                   },
                   [&](const event::FileProgress& v) {
                       if (v.item) recorder.fileProgress(*v.item, v.offset);
                   },
                   [&](const event::FileConfirmed& v) {
                       if (v.item) recorder.fileConfirmed(*v.item);
                   },
                   [&](const event::FileAlreadyHeld& v) {
                       // A file the device already held whole is recorded exactly like a confirmed
                       // one.
                       if (v.item) recorder.fileConfirmed(*v.item);
                   },
                   [&](const event::FileFailed&) { recorder.fileFailed(); },
                   [&](const event::AssetSkipped&) { recorder.fileFailed(); },
                   [&](const event::SessionEnded& v) { recorder.sessionEnded(v.complete); },
                   [&](const event::SessionStopped&) { recorder.sessionStopped(); },
                   [](const auto&) {},
               },
               e);
}

}  // namespace orvel
