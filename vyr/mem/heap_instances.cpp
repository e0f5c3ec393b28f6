/*
 * Explicitly instantiates the heap templates for fixed parameter sets, emitting their member code
 * here.
 */
#include "vyr/mem/heap_combined.h"
#include "vyr/mem/heap_standalone.h"
namespace NVyr::NMem
{
	template class TCHeap_StandAlone<CHeapParams_NonTracked>;
	template class TCHeap_StandAlone<CHeapParams_Private>;
	template class TCHeap_Combined<CHeapParams_Default, CHeapParams_Default>;
}
