/*
 * Runs a child with its input on /dev/null and its two output streams on pipes, drains both pipes
 * into the result, then reaps the child and records how it ended. Draining comes before the wait
 * because a child blocked on a full pipe would not exit. Destructors release the pipes and the
 * spawn settings on each way out.
 */
#include "platform/run_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace NVyr::NPlatform
{
	namespace
	{
		struct CPipe
		{
			int m_Fds[2] = {-1, -1};
			~CPipe()
			{
				f_Close(0);
				f_Close(1);
			}
			void f_Close(int _End)
			{
				if (m_Fds[_End] >= 0)
					::close(m_Fds[_End]);
				// The -1 keeps the destructor from closing the same number again, which by then
				// may belong to another descriptor.
				m_Fds[_End] = -1;
			}
		};

		struct CSpawnSetup
		{
			posix_spawn_file_actions_t m_Actions;
			posix_spawnattr_t m_Attributes;
			CSpawnSetup()
			{
				posix_spawn_file_actions_init(&m_Actions);
				posix_spawnattr_init(&m_Attributes);
			}
			~CSpawnSetup()
			{
				posix_spawn_file_actions_destroy(&m_Actions);
				posix_spawnattr_destroy(&m_Attributes);
			}
		};
	}

	int fg_RunProgram(char const *_pProgram, char const *const *_ppArguments, CProgramResult &_oResult, char const *&_opFailedCall)
	{
		_oResult = CProgramResult{};
		CPipe Output;
		CPipe Errors;
		_opFailedCall = "pipe2";
		// Close-on-exec keeps the pipes' own descriptors out of the child; the copies that dup2
		// makes at 1 and 2 lack the flag and survive.
		if (::pipe2(Output.m_Fds, O_CLOEXEC) != 0 || ::pipe2(Errors.m_Fds, O_CLOEXEC) != 0)
			return errno;

		CSpawnSetup Setup;
		posix_spawn_file_actions_addopen(&Setup.m_Actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_adddup2(&Setup.m_Actions, Output.m_Fds[1], 1);
		posix_spawn_file_actions_adddup2(&Setup.m_Actions, Errors.m_Fds[1], 2);
		sigset_t Empty;
		sigset_t All;
		sigemptyset(&Empty);
		sigfillset(&All);
		posix_spawnattr_setsigmask(&Setup.m_Attributes, &Empty);
		posix_spawnattr_setsigdefault(&Setup.m_Attributes, &All);
		posix_spawnattr_setflags(&Setup.m_Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

		pid_t Child = 0;
		char *const *ppArguments = const_cast<char *const *>(_ppArguments);
		int Error = std::strchr(_pProgram, '/') ? posix_spawn(&Child, _pProgram, &Setup.m_Actions, &Setup.m_Attributes, ppArguments, environ)
												: posix_spawnp(&Child, _pProgram, &Setup.m_Actions, &Setup.m_Attributes, ppArguments, environ);
		_opFailedCall = "posix_spawn";
		if (Error != 0)
			return Error;
		// While the parent holds a write end, read on that pipe never reports end of file and the
		// loop below would not finish.
		Output.f_Close(1);
		Errors.f_Close(1);

		pollfd Polls[2] = {{Output.m_Fds[0], POLLIN, 0}, {Errors.m_Fds[0], POLLIN, 0}};
		std::string *pTargets[2] = {&_oResult.m_Output, &_oResult.m_Errors};
		int nOpen = 2;
		while (nOpen > 0)
		{
			if (::poll(Polls, 2, -1) < 0)
			{
				if (errno == EINTR)
					continue;
				break;
			}
			for (int i = 0; i < 2; ++i)
			{
				if (Polls[i].fd < 0 || !Polls[i].revents)
					continue;
				char Buffer[4096];
				ssize_t Read = ::read(Polls[i].fd, Buffer, sizeof(Buffer));
				if (Read > 0)
					pTargets[i]->append(Buffer, size_t(Read));
				else if (Read == 0 || errno != EINTR)
				{
					// poll skips a negative descriptor, so the finished stream stays in the array
					// while the other one is drained.
					Polls[i].fd = -1;
					--nOpen;
				}
			}
		}

		int Status = 0;
		while (::waitpid(Child, &Status, 0) < 0)
		{
			if (errno != EINTR)
			{
				_opFailedCall = "waitpid";
				return errno;
			}
		}
		// An exit with 3 gives m_ExitCode 3 and m_Signal 0; a death by SIGKILL leaves -1 and gives
		// 9.
		if (WIFEXITED(Status))
			_oResult.m_ExitCode = WEXITSTATUS(Status);
		else if (WIFSIGNALED(Status))
			_oResult.m_Signal = WTERMSIG(Status);
		return 0;
	}
}
