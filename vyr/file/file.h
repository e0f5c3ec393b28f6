#pragma once
// CFile: the library's file. A system file opened by EFileOpen flags, a 64-bit position and, unless opened
// Uncached, one cached block of 16 KB through which every read and write goes: small transfers cost a
// memory copy, and the file is touched only when the position leaves the block, at a flush and at the
// close; transfers of whole aligned blocks bypass the cache. Reads and writes are all or nothing. Every
// failure raises CExceptionFile.
//
// Cached file: the block covers [m_CacheStart, m_CacheStart + block size), block size = the cache vector's
// length, a power of two; its file bytes up to min(block size, m_Length - m_CacheStart) are in the file or,
// while m_bDirty, only in the cache; m_Length = max(the file's size at the open, the furthest write end).
// Bytes of a gap left by writing past the end read as zero. Uncached: m_Length is -1 and the system's size
// counts. A file belongs to one thread at a time.

#include "vyr/container/vector.h"
#include "vyr/file/file_open.h"
#include "vyr/file/file_handle.h"
#include "vyr/str/mstr.h"
#include "vyr/time/time.h"

#include <cstdint>

namespace NVyr::NFile
{
	class CFile
	{
	public:
		static constexpr mint mc_CacheSize = 16384;

		CFile() noexcept = default;
		CFile(CFile const &) = delete;
		CFile &operator=(CFile const &) = delete;
		// Closes without passing failures on: close explicitly where a lost write matters.
		~CFile() { f_Close(false); }

		// Closes what is open (failures pass), then opens; a cached file also opens for reading.
		void f_Open(NStr::CMStr const &_Path, EFileOpen _Flags);
		// A path of bytes that are not UTF-8 (NSys::NFile::fg_IsBytePath) opens as those bytes.
		void f_OpenStr(NStr::CStr const &_Path, EFileOpen _Flags);
		// The file object and messages on the non-tracked heap (log files, log configuration).
		void f_OpenNonTracked(NStr::CStrNonTracked const &_Path, EFileOpen _Flags);
		// Writes the dirty block back and closes; the file is closed even when that fails, and the failure
		// goes on only with _bRethrow. Nothing when closed.
		void f_Close(bool _bRethrow = true);

		// "Read call would have read past end of file" unless NoPosition; the position advances by _Count.
		void f_Read(void *_pDestination, mint _Count);
		void f_Write(void const *_pSource, mint _Count);
		// Writes the dirty block back, then unless _bSkipSystemFlush makes a writable file reach the disk.
		void f_Flush(bool _bSkipSystemFlush = false);

		[[nodiscard]] mint f_GetLength() const;
		// Writes the dirty block back and sets the file's size.
		void f_SetLength(mint _Length);
		[[nodiscard]] bool f_IsAtEnd() const;
		[[nodiscard]] NTime::CTime f_GetWriteTime() const;

		[[nodiscard]] mint f_GetPosition() const;
		// Positions past the end only for a file opened with Write.
		void f_SetPosition(mint _Position);
		// The length plus _Offset (0 is the end, negative moves back).
		void f_SetPositionFromEnd(mint _Offset);
		void f_AddPosition(mint _Offset);
		[[nodiscard]] bool f_IsValidPosition(mint _Position) const;

		[[nodiscard]] bool f_IsOpen() const noexcept { return m_pFile != nullptr; }
		[[nodiscard]] EFileOpen f_GetFlags() const noexcept { return m_Flags; }
		// Writes the dirty block back; a cached file then takes the largest power of two not above _Bytes as
		// its block size, with no block loaded.
		void f_SetCacheSize(mint _Bytes);
		[[nodiscard]] mint f_GetCacheSize() const noexcept { return mint(m_Cache.f_GetLen()); }

	private:
		template <typename t_FOpen>
		void fp_Open(EFileOpen _Flags, t_FOpen &&_fOpen);
		void fp_CheckOpen() const;
		[[nodiscard]] bool fp_IsCached() const noexcept { return !(m_Flags & EFileOpen_Uncached); }
		[[nodiscard]] mint fp_GetSize() const;
		void fp_FlushCache();
		// Makes the block that holds _Position current; returns the cache address of _Position and gives the
		// bytes from there to the block's end.
		unsigned char *fp_GetCache(mint _Position, mint &_oAvailable);
		// Whole blocks from an aligned _Position that is outside the loaded block go straight between the
		// caller's buffer and the file, as a copy through the cache would only add work: their byte count, or 0.
		[[nodiscard]] mint fp_GetDirectCount(mint _Position, mint _Count) const noexcept;
		// A write that went straight to the file took the length to _Length, beyond the loaded block's end.
		void fp_ExtendPastBlock(mint _Length);

		NSys::NFile::IFileHandle *m_pFile = nullptr;
		mint m_Position = 0;
		EFileOpen m_Flags = EFileOpen_None;
		mint m_CacheStart = -1;
		uint32_t m_bDirty = 0;
		mint m_Length = -1;
		NContainer::TCVector<unsigned char> m_Cache;
	};
}
