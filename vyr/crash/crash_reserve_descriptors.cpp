// The crash report writer's reserves: descriptors, and address space for the symbol reader.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include <algorithm>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		// Descriptors kept from installation on, given up when a report starts: the folder test, the three
		// files, the mappings, the dumps' tracer, the symbol reader's files and the system log each need one
		// at a time. Each is a copy of one file of our own (a memory file, else a pipe), whose identity
		// tells it from the program's: a program that closed its descriptors at start holds these numbers
		// for its own files by now, and those are never closed nor written.
		constexpr int mc_nReserveDescriptors = 16;
		constinit int g_aReserveDescriptors[mc_nReserveDescriptors] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
		constinit dev_t g_ReserveDevice = 0;
		constinit ino_t g_ReserveInode = 0;
		constinit bool g_bReserveKnown = false;

		bool fg_IsOwnReserve(int _Descriptor) noexcept
		{
			struct stat Status;
			return g_bReserveKnown && fstat(_Descriptor, &Status) == 0 && Status.st_dev == g_ReserveDevice && Status.st_ino == g_ReserveInode;
		}

		// A new file of our own for the reserve, above standard error (a program that closed those would
		// get its standard streams back from its next opens).
		int fg_NewReserveFile() noexcept
		{
			int Descriptor = memfd_create("vyr-crash-reserve", MFD_CLOEXEC);
			if (Descriptor < 0)
			{
				int aPipe[2];
				if (pipe2(aPipe, O_CLOEXEC) != 0)
					return -1;
				close(aPipe[1]);
				Descriptor = aPipe[0];
			}
			if (Descriptor < 3)
			{
				int Moved = fcntl(Descriptor, F_DUPFD_CLOEXEC, 3);
				close(Descriptor);
				Descriptor = Moved;
			}
			struct stat Status;
			if (Descriptor < 0 || fstat(Descriptor, &Status) != 0)
			{
				if (Descriptor >= 0)
					close(Descriptor);
				return -1;
			}
			g_ReserveDevice = Status.st_dev;
			g_ReserveInode = Status.st_ino;
			g_bReserveKnown = true;
			return Descriptor;
		}

	}

	// Only free numbers are taken (a copy goes to the lowest free one above standard error); a number
	// that no longer holds our file is the program's now and is forgotten, not closed.
	void fg_KeepReserveDescriptors() noexcept
	{
		int Source = -1;
		for (int &Descriptor : g_aReserveDescriptors)
		{
			if (Descriptor >= 0 && !fg_IsOwnReserve(Descriptor))
				Descriptor = -1;
			if (Descriptor >= 0)
				Source = Descriptor;
		}
		for (int &Descriptor : g_aReserveDescriptors)
		{
			if (Descriptor >= 0)
				continue;
			if (Source < 0)
			{
				Source = Descriptor = fg_NewReserveFile();
				if (Source < 0)
					return;
				continue;
			}
			Descriptor = fcntl(Source, F_DUPFD_CLOEXEC, 3);
		}
	}

	void fg_ReleaseReserveDescriptors() noexcept
	{
		for (int &Descriptor : g_aReserveDescriptors)
		{
			if (Descriptor >= 0 && fg_IsOwnReserve(Descriptor))
				close(Descriptor);
			Descriptor = -1;
		}
	}

	namespace
	{
		// Address space kept from installation on, given up when a report starts: the symbol reader maps the
		// modules' debug data and its tables (about twice the size of a module's file with debug information)
		// and fails in a process whose address space is used up. Inaccessible and not committed, it only
		// counts against the address-space limit.
		constinit void *g_pReserveAddressSpace = nullptr;
		constinit size_t g_ReserveAddressSpaceSize = 0;
		constexpr size_t mc_ReserveAddressSpaceBase = size_t(16) << 20;
		constexpr size_t mc_ReserveAddressSpaceMax = size_t(1) << 30;

		int fg_AddModuleFileSize(dl_phdr_info *_pInfo, size_t, void *_pTotal) noexcept
		{
			char const *pPath = _pInfo->dlpi_name && *_pInfo->dlpi_name ? _pInfo->dlpi_name : "/proc/self/exe";
			struct stat Status;
			if (stat(pPath, &Status) == 0 && S_ISREG(Status.st_mode))
				*static_cast<size_t *>(_pTotal) += size_t(Status.st_size);
			return 0;
		}
	}

	void fg_KeepReserveAddressSpace() noexcept
	{
		if (g_pReserveAddressSpace)
			return;
		// Sized once, at installation, from the modules loaded then: later the loader's lock may be held.
		if (!g_ReserveAddressSpaceSize)
		{
			size_t ModuleBytes = 0;
			dl_iterate_phdr(&fg_AddModuleFileSize, &ModuleBytes);
			g_ReserveAddressSpaceSize = std::min(mc_ReserveAddressSpaceBase + 2 * ModuleBytes, mc_ReserveAddressSpaceMax);
		}
		void *pReserve = mmap(nullptr, g_ReserveAddressSpaceSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		g_pReserveAddressSpace = pReserve == MAP_FAILED ? nullptr : pReserve;
	}

	void fg_ReleaseReserveAddressSpace() noexcept
	{
		if (!g_pReserveAddressSpace)
			return;
		munmap(g_pReserveAddressSpace, g_ReserveAddressSpaceSize);
		g_pReserveAddressSpace = nullptr;
	}
}
