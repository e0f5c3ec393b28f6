// qvz_test_server: stands in for the project-management server on loopback, for the stress tester and
// the SDK's tests. Runs in the foreground until SIGINT or SIGTERM; console commands come on standard input.

#include "test_server/server.h"
#include "test_server/store.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/str/parse_int.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace NVyr;
using namespace NVyr::NTestServer;

namespace
{
	char const gc_Help[] = "Usage: qvz_test_server (--data FILE | --memory) [options]\n"
						   "Stands in for the project-management server on loopback.\n"
						   "\n"
						   "  --data FILE          keep the data in this SQLite file (made when missing)\n"
						   "  --memory             keep the data in memory for this run only\n"
						   "  --address ADDRESS    IPv4 address to listen on (default 127.0.0.1)\n"
						   "  --port PORT          port to listen on (default 50256; 0: any free port)\n"
						   "  --database NAME      make sure this database exists (repeatable)\n"
						   "  --pwhash-ops N       password hash passes for new users (default 1)\n"
						   "  --pwhash-mem-kib N   password hash memory in KiB for new users (default 8)\n"
						   "  --help               print this text\n"
						   "\n"
						   "Prints one line when it listens. Commands on standard input, one a line:\n"
						   "  database add|online|offline NAME\n"
						   "  user add DATABASE NAME PASSWORD\n"
						   "  cut all | cut user NAME    close sessions\n"
						   "  refuse SECONDS              refuse new connections for a while\n"
						   "Stops on SIGINT or SIGTERM with every change committed.\n";

	bool fg_Number(char const *_pText, uint64_t _Max, uint64_t &_oValue)
	{
		char *pEnd = nullptr;
		unsigned long long Value = std::strtoull(_pText, &pEnd, 10);
		if (!*_pText || *pEnd || Value > _Max)
			return false;
		_oValue = Value;
		return true;
	}

	int fg_Fail(char const *_pText)
	{
		std::fprintf(stderr, "qvz_test_server: %s\n", _pText);
		return 2;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	char const *pData = nullptr;
	char const *pAddress = "127.0.0.1";
	uint64_t Port = 50256;
	CPasswordCost Cost;
	NContainer::TCVector<char const *> Databases;
	for (int i = 1; i < _nArgs; ++i)
	{
		char const *pArg = _ppArgs[i];
		char const *pValue = i + 1 < _nArgs ? _ppArgs[i + 1] : nullptr;
		uint64_t Number = 0;
		if (std::strcmp(pArg, "--help") == 0)
		{
			std::fputs(gc_Help, stdout);
			return 0;
		}
		if (std::strcmp(pArg, "--memory") == 0)
			pData = ":memory:";
		else if (!pValue)
			return fg_Fail("an option lacks its value or is unknown; see --help");
		else if (std::strcmp(pArg, "--data") == 0 && pValue[0])
			pData = pValue, ++i;
		else if (std::strcmp(pArg, "--address") == 0)
			pAddress = pValue, ++i;
		else if (std::strcmp(pArg, "--port") == 0 && fg_Number(pValue, 65535, Port))
			++i;
		else if (std::strcmp(pArg, "--database") == 0 && pValue[0])
			Databases.f_InsertLast(pValue), ++i;
		else if (std::strcmp(pArg, "--pwhash-ops") == 0 && fg_Number(pValue, 64, Number) && Number >= 1)
			Cost.m_Ops = Number, ++i;
		else if (std::strcmp(pArg, "--pwhash-mem-kib") == 0 && fg_Number(pValue, 4u << 20, Number) && Number >= 8)
			Cost.m_MemoryBytes = size_t(Number) * 1024, ++i;
		else
			return fg_Fail("an option is unknown or its value is out of range; see --help");
	}
	if (!pData)
		return fg_Fail("name a data file with --data FILE, or use --memory; see --help");

	// As many sessions as the process may hold descriptors.
	rlimit Limit;
	if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max)
	{
		Limit.rlim_cur = Limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &Limit);
	}
	sigset_t Stop;
	sigemptyset(&Stop);
	sigaddset(&Stop, SIGINT);
	sigaddset(&Stop, SIGTERM);
	sigprocmask(SIG_BLOCK, &Stop, nullptr);
	std::signal(SIGPIPE, SIG_IGN);
	int StopFd = signalfd(-1, &Stop, SFD_CLOEXEC | SFD_NONBLOCK);
	if (StopFd < 0)
		return fg_Fail("signalfd failed");

	try
	{
		CStore Store(pData, Cost);
		for (char const *pName : Databases)
		{
			NStr::CWStr Name(pName);
			Store.f_AddDatabase(CText{Name.f_GetStr(), uint32_t(Name.f_GetLength())});
		}
		CServer Server(Store, pAddress, uint32_t(Port));
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("Listening on {}:{}\n");
		uint32_t ListenPort = Server.f_GetPort();
		NStr::CStr Line = Format.f_AddArg(pAddress).f_AddArg(ListenPort).f_GetStr();
		std::fwrite(Line.f_GetStr(), 1, size_t(Line.f_GetLength()), stdout);
		std::fflush(stdout);
		Server.f_Run(StopFd, STDIN_FILENO, STDOUT_FILENO);
	}
	catch (NException::CExceptionBase const &_Exception)
	{
		return fg_Fail(_Exception.f_GetMessageText());
	}
	close(StopFd);
	return 0;
}
