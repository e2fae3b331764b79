// The upload screen resumes a batch across runs, as orvel-upload does: the journal of (bound
// device, chosen folder) is looked for on the worker; when an earlier run did not finish, the grid
// marks what the device already holds, "上传" goes on under the journal's names and "重新开始"
// sets the journal aside. Every journal is taken off the UI thread; the session's events keep it
// up to date on the loop, and its writes go to the journal's own thread.
#include <utility>

#include "app/pages/upload_page.h"
#include "core/base/print.h"
#include "core/upload/utils.h"

namespace orvel {

namespace {

Awaitable<void> finishJournal(std::shared_ptr<BatchResume> journal, std::function<void()> done) {
    try {
        co_await journal->finish();
    } catch (...) {
        reportUncaught(std::current_exception());
    }
    journal.reset();
    done();
}

}  // namespace

void UploadPageState::_dropJournal() {
    ++_journalGeneration;  // an answer on its way is for an older choice
    _lookingForJournal = false;
    _resume.reset();
    _resumeOffer.clear();
}

void UploadPageState::_takeJournal(ResumeRequest request,
                                   std::function<void(std::shared_ptr<BatchResume>)> then) {
    const uint64_t generation = ++_journalGeneration;
    const auto* images = imagesList();
    const auto* videos = videosList();
    request.dir = _journalDir;
    auto& loop = eventLoop();
    auto job = [this, alive = _alive, &loop, generation, opener = _journalOpener, xid = _xid,
                folder = _folderPath, pictures = images ? *images : std::vector<std::string>{},
                movies = videos ? *videos : std::vector<std::string>{}, request,
                then = std::move(then)] {
        std::shared_ptr<BatchResume> journal;
        try {
            journal = opener(xid, folder, pictures, movies, request);
        } catch (...) {
            // Without a journal the upload goes on under new names, as it would without a state
            // folder.
            reportUncaught(std::current_exception());
        }
        asio::post(loop, [this, alive, generation, journal, then] {
            if (*alive && generation == _journalGeneration) then(journal);
        });
    };
    // An ended session's journal may still be writing; whether it closed decides what is found.
    if (_journalsFinishing > 0)
        _afterJournalsFinish.push_back([this, job = std::move(job)] { _worker->post(job); });
    else
        _worker->post(std::move(job));
}

void UploadPageState::_lookForJournal() {
    if (_connectStatus != ConnectStatus::connected || !_folderSelected || _uploadActive) return;
    _dropJournal();
    if (!imagesList() && !videosList()) return;
    _lookingForJournal = true;
    ResumeRequest request;
    request.existingOnly = true;  // choosing a folder leaves nothing behind
    _takeJournal(request, [this](std::shared_ptr<BatchResume> found) {
        _lookingForJournal = false;
        _onJournalFound(std::move(found));
    });
}

void UploadPageState::_onJournalFound(std::shared_ptr<BatchResume> found) {
    _resume = std::move(found);
    // A journal taken before anything was announced holds nothing to offer.
    if (!_resume || !_resume->resumed() || _resume->journal()->assetCount() == 0) return;
    for (const auto& picture : _resume->picturesOnDevice()) _tiles.markHeld(picture);
    _resumeOffer = texts::resumeOfferPrefix + std::to_string(_resume->assetsOnDevice()) + " / " +
                   std::to_string(_resume->assetCount()) + texts::resumeOfferSuffix;
    // The status card keeps saying it; the bar only draws the eye there.
    showMessageBar(_resumeOffer);
    _host.addGlyphs(texts::startOverButton + std::string(texts::startOverTooltip));
    _host.redraw();
}

void UploadPageState::_startOver() {
    if (!offersResume()) return;
    _dropJournal();
    _tiles.begin();  // the marks go; the check's findings stay
    ResumeRequest request;
    request.fresh = true;
    _takeJournal(request, [this](std::shared_ptr<BatchResume> fresh) {
        _resume = std::move(fresh);
        _host.redraw();
    });
    showMessageBar(texts::startedOver);
    _host.redraw();
}

void UploadPageState::_startSending(std::shared_ptr<BatchResume> journal,
                                    std::vector<std::string> pictures,
                                    std::vector<std::string> videos) {
    _sessionJournal = std::move(journal);
    if (_sessionJournal) {
        _sessionJournal->bind(eventLoop().get_executor(), Utils::engine());
        if (_sessionJournal->resumed()) logPrint(_sessionJournal->resumingText());
    }
    spawnDetached(eventLoop().get_executor(),
                  Utils::sendFile(_folderPath, std::move(pictures), std::move(videos)));
}

void UploadPageState::_finishJournal() {
    auto journal = std::exchange(_sessionJournal, nullptr);
    if (!journal) return;
    ++_journalsFinishing;
    // Posted: the journal's own listener hears the event that ended the session first.
    asio::post(eventLoop(), [this, alive = _alive, journal = std::move(journal)]() mutable {
        spawnDetached(eventLoop().get_executor(), finishJournal(std::move(journal), [this, alive] {
                          if (!*alive || --_journalsFinishing > 0) return;
                          auto waiting = std::exchange(_afterJournalsFinish, {});
                          for (auto& job : waiting) job();
                      }));
    });
}

}  // namespace orvel
