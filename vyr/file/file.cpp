/*
 * Moves bytes between callers and a system file, piece by piece. fp_Open closes the previous file,
 * resets the cache state and fetches the size. A cached transfer asks fp_GetDirectCount for each
 * piece and otherwise goes through fp_GetCache, while fp_FlushCache is the one place that writes
 * the dirty block back. These steps share the block start, dirty mark and length, so a flush has
 * to run before any of them is changed.
 */
#include "vyr/file/file.h"

#include "vyr/exception/exception.h"
#include "vyr/file/file_system.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace NVyr::NFile
{
	namespace
	{
		// The system calls count in 32 bits; larger transfers go in pieces of this size.
		constexpr mint mc_MaxTransfer = mint(1) << 30;
	}

	template <typename t_FOpen>
	void CFile::fp_Open(EFileOpen _Flags, t_FOpen &&_fOpen)
	{
		// The old file goes first because its flush still needs the old m_Flags, m_CacheStart and
		// m_Length. If the close throws, the new file is not opened.
		f_Close(true);
		m_Flags = _Flags;
		m_CacheStart = -1;
		m_Position = 0;
		m_bDirty = 0;
		m_Length = -1;
		// A directory has no contents to cache.
		if (_Flags & EFileOpen_Directory)
			m_Flags |= EFileOpen_Uncached;
		// Only the system open gets the extra Read bit. m_Flags keeps what the caller asked for,
		// so f_Read still refuses a file opened with Write alone.
		EFileOpen OpenFlags = m_Flags;
		// A cached file reads its blocks, also when it only writes.
		if (fp_IsCached())
			OpenFlags |= EFileOpen_Read;
		m_pFile = _fOpen(OpenFlags);
		if (!fp_IsCached())
		{
			m_Cache.f_SetLen(0);
			return;
		}
		try
		{
			m_Length = NSys::NFile::fg_GetSize(m_pFile);
			if (m_Cache.f_GetLen() != size_t(mc_CacheSize))
				m_Cache.f_SetLen(size_t(mc_CacheSize), true);
		}
		catch (...)
		{
			f_Close(false);
			throw;
		}
	}

	void CFile::f_Open(NStr::CMStr const &_Path, EFileOpen _Flags)
	{
		fp_Open(_Flags, [&](EFileOpen _OpenFlags) { return NSys::NFile::fg_OpenHelper(_Path, _OpenFlags); });
	}

	void CFile::f_OpenStr(NStr::CStr const &_Path, EFileOpen _Flags)
	{
		if (NSys::NFile::fg_IsBytePath(_Path))
			return f_OpenNonTracked(NStr::CStrNonTracked(_Path), _Flags);
		NStr::CMStr Path;
		Path = _Path;
		f_Open(Path, _Flags);
	}

	void CFile::f_OpenNonTracked(NStr::CStrNonTracked const &_Path, EFileOpen _Flags)
	{
		fp_Open(_Flags, [&](EFileOpen _OpenFlags) { return NSys::NFile::fg_OpenHelper(_Path, _OpenFlags); });
	}

	void CFile::f_Close(bool _bRethrow)
	{
		if (!m_pFile)
			return;
		// The file is forgotten before the system close, so that it is closed once whatever fails.
		auto fCloseFile = [&] {
			NSys::NFile::IFileHandle *pFile = std::exchange(m_pFile, nullptr);
			m_CacheStart = -1;
			m_bDirty = 0;
			NSys::NFile::fg_Close(pFile);
		};
		// The inner try closes the file even after a failed flush and lets the flush error win
		// over a second one from the close. The outer try applies _bRethrow to a failure of either
		// step.
		try
		{
			try
			{
				fp_FlushCache();
			}
			catch (CExceptionFile const &)
			{
				try
				{
					fCloseFile();
				}
				catch (CExceptionFile const &)
				{
				}
				throw;
			}
			fCloseFile();
		}
		catch (CExceptionFile const &)
		{
			if (_bRethrow)
				throw;
		}
	}

	void CFile::fp_CheckOpen() const
	{
		if (!m_pFile) [[unlikely]]
			DVyrThrow(CExceptionFile, "File not open");
	}

	mint CFile::fp_GetSize() const
	{
		return fp_IsCached() ? m_Length : NSys::NFile::fg_GetSize(m_pFile);
	}

	void CFile::fp_FlushCache()
	{
		if (!fp_IsCached() || !m_bDirty)
			return;
		// The write stops at the file's end so that a flush adds no padding: with the block at
		// 16384 and m_Length 20000, Count is 3616.
		mint Count = std::min(mint(m_Cache.f_GetLen()), m_Length - m_CacheStart);
		if (Count > 0)
		{
			mint Written = NSys::NFile::fg_Write(m_pFile, m_Cache.f_GetArray(), m_CacheStart, uint32_t(Count));
			if (Written < Count)
				DVyrThrow(CExceptionFile, "Not all bytes were written");
		}
		// Reached only after a full write; a flush that throws leaves the block marked dirty.
		m_bDirty = 0;
	}

	unsigned char *CFile::fp_GetCache(mint _Position, mint &_oAvailable)
	{
		mint BlockSize = mint(m_Cache.f_GetLen());
		if (m_CacheStart < 0 || _Position < m_CacheStart || _Position >= m_CacheStart + BlockSize)
		{
			fp_FlushCache();
			m_CacheStart = -1; // nothing loaded until the read succeeded
			// The mask rounds down to a block boundary, which needs a power of two: position 20000
			// with blocks of 16384 gives Start 16384 and 12768 bytes available.
			mint Start = _Position & ~(BlockSize - 1);
			// Zero or negative for a block at or past the end; nothing is read then.
			mint Count = std::min(BlockSize, m_Length - Start);
			if (Count > 0)
			{
				mint Read = NSys::NFile::fg_Read(m_pFile, m_Cache.f_GetArray(), Start, uint32_t(Count));
				if (Read < Count)
					DVyrThrow(CExceptionFile, "Not all bytes were read");
			}
			m_CacheStart = Start;
		}
		_oAvailable = m_CacheStart + BlockSize - _Position;
		return m_Cache.f_GetArray() + (_Position - m_CacheStart);
	}

	void CFile::fp_ExtendPastBlock(mint _Length)
	{
		// The loaded block's memory past the old end holds whatever an earlier block left there; inside the
		// file now, that part is a gap, to be read and written back as zero.
		mint BlockSize = mint(m_Cache.f_GetLen());
		// Example: block 0 is loaded, m_Length is 100 and 16384 bytes went straight to position
		// 16384. Bytes 100 to 16383 of the block are cleared and the length becomes 32768.
		if (m_CacheStart >= 0 && m_Length < m_CacheStart + BlockSize)
		{
			mint From = std::max(m_Length, m_CacheStart) - m_CacheStart;
			std::memset(m_Cache.f_GetArray() + From, 0, size_t(BlockSize - From));
		}
		m_Length = _Length;
	}

	mint CFile::fp_GetDirectCount(mint _Position, mint _Count) const noexcept
	{
		mint BlockSize = mint(m_Cache.f_GetLen());
		// An unaligned start returns 0, so the cache carries the transfer to the next boundary
		// first. Position 16384 with 40000 bytes left and blocks of 16384 gives 32768; the other
		// 7232 bytes go through the cache.
		if (_Count < BlockSize || (_Position & (BlockSize - 1)) != 0 || BlockSize > mc_MaxTransfer)
			return 0;
		// The loaded block may be newer than the file, so its bytes come from the cache.
		if (m_CacheStart >= 0 && _Position >= m_CacheStart && _Position < m_CacheStart + BlockSize)
			return 0;
		return std::min(_Count, mc_MaxTransfer) & ~(BlockSize - 1);
	}

	void CFile::f_Read(void *_pDestination, mint _Count)
	{
		fp_CheckOpen();
		if (!(m_Flags & EFileOpen_Read))
			DVyrThrow(CExceptionFile, "Cannot perform read, file not opened for read");
		// Subtracting avoids the overflow that m_Position + _Count could cause. A position past
		// the end leaves a negative remainder, which refuses even a count of zero.
		if (_Count < 0 || (!(m_Flags & EFileOpen_NoPosition) && fp_GetSize() - m_Position < _Count))
			DVyrThrow(CExceptionFile, "Read call would have read past end of file");
		auto *pDestination = static_cast<unsigned char *>(_pDestination);
		mint Position = m_Position;
		mint Left = _Count;
		if (fp_IsCached())
		{
			while (Left > 0)
			{
				if (mint Direct = fp_GetDirectCount(Position, Left))
				{
					// The file must hold the newest bytes of a dirty block inside the range.
					if (m_CacheStart >= Position && m_CacheStart < Position + Direct)
						fp_FlushCache();
					if (NSys::NFile::fg_Read(m_pFile, pDestination, Position, uint32_t(Direct)) < Direct)
						DVyrThrow(CExceptionFile, "Not all bytes were read");
					pDestination += Direct;
					Position += Direct;
					Left -= Direct;
					continue;
				}
				mint Available;
				unsigned char const *pCache = fp_GetCache(Position, Available);
				mint Count = std::min(Available, Left);
				std::memcpy(pDestination, pCache, size_t(Count));
				pDestination += Count;
				Position += Count;
				Left -= Count;
			}
		}
		else
		{
			while (Left > 0)
			{
				mint Count = std::min(Left, mc_MaxTransfer);
				if (NSys::NFile::fg_Read(m_pFile, pDestination, Position, uint32_t(Count)) < Count)
					DVyrThrow(CExceptionFile, "Not all bytes were read");
				pDestination += Count;
				Position += Count;
				Left -= Count;
			}
		}
		// Set only after the last piece, so a read that throws leaves the position unchanged.
		m_Position = Position;
	}

	void CFile::f_Write(void const *_pSource, mint _Count)
	{
		fp_CheckOpen();
		if (!(m_Flags & EFileOpen_Write))
			DVyrThrow(CExceptionFile, "Cannot perform write, file not opened for write");
		if (_Count < 0)
			DVyrThrow(CExceptionFile, "Not all bytes were written");
		auto const *pSource = static_cast<unsigned char const *>(_pSource);
		mint Left = _Count;
		if (fp_IsCached())
		{
			while (Left > 0)
			{
				if (mint Direct = fp_GetDirectCount(m_Position, Left))
				{
					if (NSys::NFile::fg_Write(m_pFile, pSource, m_Position, uint32_t(Direct)) < Direct)
						DVyrThrow(CExceptionFile, "Not all bytes were written");
					// A block inside the range now holds stale bytes.
					if (m_CacheStart >= m_Position && m_CacheStart < m_Position + Direct)
					{
						// The range covers this whole block with newer bytes, so it is dropped
						// without a flush, even when dirty.
						m_CacheStart = -1;
						m_bDirty = 0;
					}
					pSource += Direct;
					m_Position += Direct;
					Left -= Direct;
					if (m_Position > m_Length)
						fp_ExtendPastBlock(m_Position);
					continue;
				}
				mint Available;
				unsigned char *pCache = fp_GetCache(m_Position, Available);
				// A gap between the end and a write beyond it reads as zero, not as what the block held before.
				if (m_Position > m_Length)
				{
					// With m_Length 100 and a write at 20000, the block starts at 16384, so
					// GapStart is 16384 and 3616 bytes before the write are cleared.
					mint GapStart = std::max(m_Length, m_CacheStart);
					std::memset(pCache - (m_Position - GapStart), 0, size_t(m_Position - GapStart));
				}
				mint Count = std::min(Available, Left);
				std::memcpy(pCache, pSource, size_t(Count));
				pSource += Count;
				m_Position += Count;
				Left -= Count;
				// The bytes reach the file at a later flush, which stops at m_Length; the length
				// therefore has to grow here as well.
				m_bDirty = 1;
				if (m_Position > m_Length)
					m_Length = m_Position;
			}
			return;
		}
		mint Position = m_Position;
		while (Left > 0)
		{
			mint Count = std::min(Left, mc_MaxTransfer);
			if (NSys::NFile::fg_Write(m_pFile, pSource, Position, uint32_t(Count)) < Count)
				DVyrThrow(CExceptionFile, "Not all bytes were written");
			pSource += Count;
			Position += Count;
			Left -= Count;
		}
		m_Position = Position;
	}

	void CFile::f_Flush(bool _bSkipSystemFlush)
	{
		fp_CheckOpen();
		// Comes before the system flush, which could not cover bytes still in the cache.
		fp_FlushCache();
		if (!_bSkipSystemFlush && (m_Flags & EFileOpen_Write))
			NSys::NFile::fg_Flush(m_pFile);
	}

	mint CFile::f_GetLength() const
	{
		fp_CheckOpen();
		return fp_GetSize();
	}

	void CFile::f_SetLength(mint _Length)
	{
		fp_CheckOpen();
		// Flushed under the old length, before the resize; afterwards it could write bytes back
		// beyond a shorter end.
		fp_FlushCache();
		NSys::NFile::fg_SetSize(m_pFile, _Length);
		if (fp_IsCached())
		{
			m_Length = _Length;
			// The block may hold bytes beyond the new end that a longer file must read as zero.
			m_CacheStart = -1;
		}
	}

	bool CFile::f_IsAtEnd() const
	{
		fp_CheckOpen();
		return m_Position >= fp_GetSize();
	}

	NTime::CTime CFile::f_GetWriteTime() const
	{
		fp_CheckOpen();
		return NSys::NFile::fg_GetWriteTime(m_pFile);
	}

	mint CFile::f_GetPosition() const
	{
		fp_CheckOpen();
		return m_Position;
	}

	void CFile::f_SetPosition(mint _Position)
	{
		fp_CheckOpen();
		if (_Position < 0)
			DVyrThrow(CExceptionFile, "Position is negative");
		// The end itself is allowed: in a file of 100 bytes opened only for reading, 100 passes
		// and 101 throws.
		if (!(m_Flags & EFileOpen_Write) && _Position > fp_GetSize())
			DVyrThrow(CExceptionFile, "Position is past end of file");
		m_Position = _Position;
	}

	void CFile::f_SetPositionFromEnd(mint _Offset)
	{
		fp_CheckOpen();
		if (!(m_Flags & EFileOpen_Write) && _Offset > 0)
			DVyrThrow(CExceptionFile, "Position is past end of file");
		mint Position;
		if (__builtin_add_overflow(fp_GetSize(), _Offset, &Position) || Position < 0)
			DVyrThrow(CExceptionFile, "Position is negative");
		m_Position = Position;
	}

	void CFile::f_AddPosition(mint _Offset)
	{
		fp_CheckOpen();
		mint Position;
		if (__builtin_add_overflow(m_Position, _Offset, &Position) || Position < 0)
			DVyrThrow(CExceptionFile, "New position would negative");
		if (!(m_Flags & EFileOpen_Write) && Position > fp_GetSize())
			DVyrThrow(CExceptionFile, "New position would past end of file");
		m_Position = Position;
	}

	bool CFile::f_IsValidPosition(mint _Position) const
	{
		fp_CheckOpen();
		return _Position >= 0 && _Position < fp_GetSize();
	}

	void CFile::f_SetCacheSize(mint _Bytes)
	{
		fp_CheckOpen();
		fp_FlushCache();
		if (!fp_IsCached())
			return;
		if (_Bytes < 1)
			DVyrThrow(CExceptionFile, "Cache size must be at least one byte");
		m_CacheStart = -1;
		// A request for 5000 bytes gives a block of 4096. The masks in fp_GetCache and
		// fp_GetDirectCount rely on the power of two, and the old block's start was aligned to the
		// old size.
		m_Cache.f_SetLen(size_t(std::bit_floor(uint64_t(_Bytes))), true);
	}
}
