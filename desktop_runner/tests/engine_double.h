// Test double of the UI engine library for the runner's tests: implements the engine's C
// interface with a plain child window as the view, records what the runner asks of it, and lets
// a test decide when a frame is "presented". Its DPI query is the real one, so the DPI that wine
// reports (LogPixels in the prefix's registry) drives window placement.
//
// Environment, for runs of a whole runner process:
//   ORVEL_DOUBLE_FAIL_VIEW=1  view controller creation fails as the engine's does
//   ORVEL_DOUBLE_LOG=FILE     every event is also appended to FILE, one a line
//   ORVEL_DOUBLE_AUTOCLOSE=1  once the show callback is set, present a frame, then close the
//                             top-level window as a user would
#pragma once

#include <windows.h>

#include "orvel_engine.h"

#if defined(WIN_ENGINE_DOUBLE_BUILDING)
#define WIN_DOUBLE_API extern "C" __declspec(dllexport)
#else
#define WIN_DOUBLE_API extern "C" __declspec(dllimport)
#endif

WIN_DOUBLE_API void WinDoubleReset();
WIN_DOUBLE_API void WinDoubleSetFailView(int fail);
// The engine claims this message (0: none) and answers it with result.
WIN_DOUBLE_API void WinDoubleSetHandledMessage(UINT message, LRESULT result);
WIN_DOUBLE_API void WinDoubleRecord(const char* event);
WIN_DOUBLE_API int WinDoubleEventCount();
WIN_DOUBLE_API const char* WinDoubleEvent(int index);
// How often a top-level message was offered to the engine.
WIN_DOUBLE_API int WinDoubleOfferedCount(UINT message);
// Runs the pending next-frame callback, as a presented frame would; 1 when one ran.
WIN_DOUBLE_API int WinDoublePresentFrame();
WIN_DOUBLE_API const char* WinDoubleRegistrarName(OrvelPluginRegistrarRef registrar);
// The view window of the live view controller, or null.
WIN_DOUBLE_API HWND WinDoubleViewWindow();
