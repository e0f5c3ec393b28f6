/*
 * Shared parts of the byte streams: the count check, a copy loop built on the virtual read and
 * write, and the unlinking of attachment records at destruction.
 */
#include "vyr/stream/binary_stream.h"

#include "vyr/exception/exception.h"

#include <initializer_list>

namespace NVyr::NStream
{
	void CBinaryStream::fsp_CheckCount(mint _Count)
	{
		if (_Count < 0) [[unlikely]]
			DVyrThrow(NException::CException, "Byte counts are limited to 0 -> TCLimitsInt<mint>::mc_Max");
	}

	void CBinaryStream::f_FeedFromStream(CBinaryStream &_Source, mint _Count)
	{
		fsp_CheckCount(_Count);
		unsigned char Buffer[mc_FeedChunkSize];
		while (_Count > 0)
		{
			// 2500 bytes go as 1024, 1024 and 452.
			mint Chunk = _Count < mc_FeedChunkSize ? _Count : mc_FeedChunkSize;
			_Source.f_ConsumeBytes(Buffer, Chunk);
			f_FeedBytes(Buffer, Chunk);
			_Count -= Chunk;
		}
	}

	CBinaryStream::~CBinaryStream()
	{
		for (void *pHead : {m_pAttachedFirst, m_pAttachedSecond})
		{
			while (pHead)
			{
				// The link is read before it is cleared; otherwise the rest of the list would be
				// lost.
				void *pNext = *static_cast<void **>(pHead);
				*static_cast<void **>(pHead) = nullptr;
				pHead = pNext;
			}
		}
	}
}
