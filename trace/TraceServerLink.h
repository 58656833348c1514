// The trace server link's side of start-up, shut-down and the trace log. The link itself (its
// thread, socket and line store) lives in TraceServer.cpp; Trace.h has what every folder uses.
#pragma once

#include <cstddef>
#include <cstdint>

struct ChannelTrace;

// Start-up, before any line can be traced: allocates the 500000-byte line store (none when it
// cannot be had: lines are then not kept), clears the stop and ready flags, no socket.
void InitTraceServerLink();

// Trace's question for a line whose level passes the server's mask: is the link usable (its
// socket connected, or a TraceServerAddress set and the link not yet ready, so that the line is
// kept)? Decided under the trace-server lock; callable from any thread, also while the caller
// holds a channel lock (lock order: channel, trace server, trace file), never while it holds the
// trace-file lock.
bool TraceServerLinkUsable();

// How the server's "SelectChannel" finds an open channel by its port name (the channel table
// lies above the trace); set by start-up. Without a finder no channel is selected.
using TraceChannelFinder = ChannelTrace* (*)(const char* pszPort);
void SetTraceChannelFinder(TraceChannelFinder pfnFind);

// Shut-down, after the last trace line: stops the link, whose thread first sends the lines still
// queued (within 500 ms, less while the server does not read); waits, polling, until the thread
// has ended (shutting its sockets down once that bound has passed), and frees the line store.
void EndTraceServerLink();

// The link thread's reading of the server's commands: obeys every complete line of the nHeld
// bytes at pBuffer ("SelectChannel\t<port>", "TraceLevel\t<mask>", "InitCompleted") and moves
// the unfinished rest to the front; returns its length.
size_t ObeyServerLines(char* pBuffer, size_t nHeld);
