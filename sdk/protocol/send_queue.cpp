/*
 * Pushes bytes into a socket until it takes no more and keeps the rest, in order, in a queue the
 * caller owns. After mc_Queued the caller waits for room and flushes; mc_Failed leaves the queue
 * as it was.
 */
#include "sdk/protocol/send_queue.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace NVyr::NSdk::NProtocol
{
	namespace
	{
		// Bytes the socket took, or -1 when it is broken.
		ssize_t fg_SendSome(int _Fd, uint8_t const *_pData, size_t _Size) noexcept
		{
			size_t Sent = 0;
			while (Sent < _Size)
			{
				ssize_t Done = send(_Fd, _pData + Sent, _Size - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
				if (Done > 0)
					Sent += size_t(Done);
				else if (Done < 0 && errno == EINTR)
					continue;
				else if (Done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
					break;
				else
					return -1;
			}
			return ssize_t(Sent);
		}
	}

	ESend fg_SendOrQueue(int _Fd, CBytes &_Queue, uint8_t const *_pData, size_t _Size)
	{
		size_t Sent = 0;
		// Bytes already waiting must leave first, so new ones go straight to the socket only when
		// none wait.
		if (_Queue.f_IsEmpty())
		{
			ssize_t Done = fg_SendSome(_Fd, _pData, _Size);
			if (Done < 0)
				return ESend::mc_Failed;
			Sent = size_t(Done);
		}
		if (Sent == _Size)
			return ESend::mc_Done;
		_Queue.f_InsertLast(_pData + Sent, _Size - Sent);
		return ESend::mc_Queued;
	}

	ESend fg_FlushQueue(int _Fd, CBytes &_Queue) noexcept
	{
		size_t Size = _Queue.f_GetLen();
		ssize_t Done = fg_SendSome(_Fd, _Queue.f_GetArray(), Size);
		if (Done < 0)
			return ESend::mc_Failed;
		size_t Sent = size_t(Done);
		if (Sent == Size)
		{
			_Queue.f_Clear();
			return ESend::mc_Done;
		}
		if (Sent)
		{
			// With 100 bytes waiting and 30 taken, the other 70 move to the front: the queue
			// starts at the next unsent byte.
			std::memmove(_Queue.f_GetArray(), _Queue.f_GetArray() + Sent, Size - Sent);
			_Queue.f_SetLen(Size - Sent);
		}
		return ESend::mc_Queued;
	}
}
