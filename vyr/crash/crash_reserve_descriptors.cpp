// The crash report writer's reserve of descriptors.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include <fcntl.h>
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
}
