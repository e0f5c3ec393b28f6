#pragma once
// Writing frames to a non-blocking socket: what the socket takes now goes at once, the rest waits in a
// queue for the socket's next room. Sends never raise SIGPIPE.

#include "sdk/protocol/frame.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NSdk::NProtocol
{
	enum class ESend
	{
		mc_Done, // everything is out
		mc_Queued, // bytes wait in the queue: watch the socket for room
		mc_Failed // the connection is broken
	};

	// Sends behind what already waits; may raise CExceptionMemory when queueing.
	ESend fg_SendOrQueue(int _Fd, CBytes &_Queue, uint8_t const *_pData, size_t _Size);
	// Sends what waits.
	ESend fg_FlushQueue(int _Fd, CBytes &_Queue) noexcept;
}
