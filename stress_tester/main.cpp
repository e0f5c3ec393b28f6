// The stress tester program: the service host runs it as a program or as a service, or installs, starts,
// stops and removes that service, by its command line.

#include "stress_tester/stress_tester_application.h"

#include <sys/resource.h>

int main()
{
	// Every client holds a connection: take the soft open-file limit up to the hard one.
	rlimit Limit;
	if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max)
	{
		Limit.rlim_cur = Limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &Limit);
	}
	return NVyr::NStressTester::fg_Main(nullptr);
}
