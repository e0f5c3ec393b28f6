#pragma once
// Byte sequence with a position and a length behind one interface, so readers and writers need not know
// whether the bytes live in memory or in a file. Failures are raised, never returned. Positions, offsets,
// lengths and counts are signed 64-bit byte counts.

#include "vyr/types.h"

#include <cstdint>

namespace NVyr::NStream
{
	class CBinaryStream
	{
	public:
		CBinaryStream() noexcept = default;
		CBinaryStream(CBinaryStream const &) = delete;
		CBinaryStream &operator=(CBinaryStream const &) = delete;

		// Writes _Count bytes at the position and advances it.
		virtual void f_FeedBytes(void const *_pSource, mint _Count) = 0;
		// Reads exactly _Count bytes at the position and advances it.
		virtual void f_ConsumeBytes(void *_pDestination, mint _Count) = 0;
		[[nodiscard]] virtual bool f_IsValid() const = 0;
		[[nodiscard]] virtual bool f_IsAtEndOfStream() const = 0;
		[[nodiscard]] virtual mint f_GetPosition() const = 0;
		virtual void f_SetPosition(mint _Position) = 0;
		virtual void f_SetPositionFromEnd(mint _Offset) = 0;
		virtual void f_AddPosition(mint _Offset) = 0;
		[[nodiscard]] virtual bool f_IsValidPosition(mint _Position) const = 0;
		virtual void f_Flush(bool _bFlag) = 0;
		virtual void f_SetCacheSize(mint _Bytes) = 0;
		[[nodiscard]] virtual mint f_GetLength() const = 0;
		virtual void f_SetLength(mint _Length) = 0;
		// Copies _Count bytes from _Source's position to this stream's position, 1024 bytes at a time. A
		// failure part-way leaves the bytes copied so far in place.
		virtual void f_FeedFromStream(CBinaryStream &_Source, mint _Count);
		virtual ~CBinaryStream();

		static constexpr mint mc_FeedChunkSize = 1024;

	protected:
		// Raises CException for a negative byte count.
		static void fsp_CheckCount(mint _Count);

	private:
		// Heads of two lists of attachment records (each record's first word links to the next). Nothing
		// attaches records yet; the destructor still unlinks whatever is there.
		void *m_pAttachedFirst = nullptr;
		void *m_pAttachedSecond = nullptr;
	};

	// Base of streams without a cache of their own: flushing and cache sizing do nothing.
	class CBinaryStreamDefault : public CBinaryStream
	{
	public:
		void f_Flush(bool) override {}
		void f_SetCacheSize(mint) override {}
	};
}
