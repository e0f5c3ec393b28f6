#pragma once
// The open-flag bits of every file open, combined by OR. The sets in use: 0x1184 read a whole file,
// 0x1188 write a whole file (a cached file adds Read: 0x118C), 0x1988 uncached write with all sharing,
// 0xAA8 the application log, 0x8C the system log, 0x8 memory dumps, 0x1 attributes only.

#include <cstdint>

namespace NVyr::NFile
{
	enum EFileOpen : uint32_t
	{
		EFileOpen_None = 0,
		EFileOpen_ReadAttribs = 0x1,
		EFileOpen_WriteAttribs = 0x2,
		EFileOpen_Read = 0x4,
		EFileOpen_Write = 0x8,
		EFileOpen_DontCreate = 0x10, // the file must exist
		EFileOpen_KeepContents = 0x20, // an existing file is not truncated
		EFileOpen_DontOpenExisting = 0x40, // the file must not exist
		EFileOpen_ShareRead = 0x80,
		EFileOpen_ShareWrite = 0x100,
		EFileOpen_WriteThrough = 0x200, // O_DSYNC
		EFileOpen_NoBuffering = 0x400, // O_DIRECT: transfers must be aligned
		EFileOpen_Uncached = 0x800, // the buffered file keeps no cache
		EFileOpen_ShareDelete = 0x1000, // rename and delete never wait for opens here: always shared
		EFileOpen_Temporary = 0x2000, // the file is deleted when its open closes
		EFileOpen_NativePath = 0x4000, // the path goes to the system unchanged
		EFileOpen_NoPosition = 0x8000, // reads and writes at the descriptor's own offset; no read-past-end check
		EFileOpen_Directory = 0x10000, // directories may be opened; implies DontCreate and KeepContents
		EFileOpen_OpenReparsePoint = 0x20000, // a symbolic link is not followed (O_NOFOLLOW)
	};

	constexpr EFileOpen operator|(EFileOpen _Left, EFileOpen _Right) noexcept { return EFileOpen(uint32_t(_Left) | uint32_t(_Right)); }
	constexpr EFileOpen operator&(EFileOpen _Left, EFileOpen _Right) noexcept { return EFileOpen(uint32_t(_Left) & uint32_t(_Right)); }
	constexpr EFileOpen &operator|=(EFileOpen &_Left, EFileOpen _Right) noexcept { return _Left = _Left | _Right; }
}
