#pragma once
// The system's file object that an open returns: a descriptor, the open flags as the open adjusted them and
// the path as the system was given it. The default-heap object comes from fg_OpenHelper<CMStr>, the
// non-tracked one (for the crash and logging paths) from fg_OpenHelper<CStrNonTracked>; f_Delete returns
// either to its own heap. Whoever opened it owns it; fg_Close ends its life.

#include "vyr/file/file_open.h"
#include "vyr/mem/allocator.h"
#include "vyr/file/path_text.h"

#include <new>
#include <type_traits>

namespace NVyr::NSys::NFile
{
	class IFileHandle
	{
	public:
		virtual ~IFileHandle() = default;
		// The path as handed to the system: UTF-8, absolute and normalised (unless opened with NativePath).
		[[nodiscard]] virtual char const *f_GetPath() const noexcept = 0;
		// Destroys the object and returns its memory to the heap it came from.
		virtual void f_Delete() noexcept = 0;
		[[nodiscard]] virtual bool f_IsNonTracked() const noexcept = 0;

		[[nodiscard]] int f_GetDescriptor() const noexcept { return m_Fd; }
		[[nodiscard]] NVyr::NFile::EFileOpen f_GetFlags() const noexcept { return m_Flags; }

	protected:
		IFileHandle(int _Fd, NVyr::NFile::EFileOpen _Flags) noexcept
			: m_Fd(_Fd)
			, m_Flags(_Flags)
		{
		}

	private:
		friend void fg_Close(IFileHandle *_pFile);

		int m_Fd;
		NVyr::NFile::EFileOpen m_Flags;
	};

	template <typename t_CStr>
	class TCFileHandle final : public IFileHandle
	{
	public:
		using CAllocator = std::conditional_t<std::is_same_v<t_CStr, NStr::CStrNonTracked>, NMem::CAllocator_NonTrackedHeap, NMem::CAllocator_Heap>;

		TCFileHandle(int _Fd, NVyr::NFile::EFileOpen _Flags, t_CStr const &_Path) noexcept
			: IFileHandle(_Fd, _Flags)
			, m_Path(_Path)
		{
		}

		[[nodiscard]] char const *f_GetPath() const noexcept override { return m_Path.f_GetStr(); }
		void f_Delete() noexcept override
		{
			this->~TCFileHandle();
			CAllocator::fs_Free(this);
		}
		[[nodiscard]] bool f_IsNonTracked() const noexcept override { return std::is_same_v<CAllocator, NMem::CAllocator_NonTrackedHeap>; }

		// Allocated from the object's own heap.
		[[nodiscard]] static TCFileHandle *fs_Create(int _Fd, NVyr::NFile::EFileOpen _Flags, t_CStr const &_Path)
		{
			size_t Size = sizeof(TCFileHandle);
			return ::new (CAllocator::fs_Alloc(Size)) TCFileHandle(_Fd, _Flags, _Path);
		}

	private:
		t_CStr m_Path;
	};

	using CFileHandle = TCFileHandle<NStr::CStr>;
	using CFileHandleNonTracked = TCFileHandle<NStr::CStrNonTracked>;
}
