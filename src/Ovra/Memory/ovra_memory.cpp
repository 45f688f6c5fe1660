#include "ovra_memory.h"

#include <cerrno>
#include <ctime>
#include <thread>

namespace Ovra35 {

Ref_memory* gp_memory = nullptr;

void initialize_memory() {
    if (!gp_memory) gp_memory = Ref_memory::hold_for_library();
}

// The memory itself goes with the last block still held (Ref_memory.h).
void finalize_memory() {
    Ref_memory* memory = gp_memory;
    gp_memory = nullptr;
    if (memory) memory->release_by_library();
}

void print_memory() {
    if (gp_memory) gp_memory->printf_alloc_state();
}

// A live block is read, referenced and released in the current memory: the
// library's, or after finalize the memory that the block keeps alive. New
// blocks come from the library's memory only.

Packet* get_header(mm_t mm) { return mm ? static_cast<Packet*>(Ref_memory::current()->get_addr(mm)) : nullptr; }

void* get_data(mm_t mm) {
    return mm ? static_cast<unsigned char*>(Ref_memory::current()->get_addr(mm)) + c_packet_size : nullptr;
}

void* get_ptr(mm_t mm) { return mm ? Ref_memory::current()->get_addr(mm) : nullptr; }

std::size_t get_data_size(mm_t mm) { return Ref_memory::current()->get_size(mm) - c_packet_size; }

std::size_t get_ptr_size(mm_t mm) { return Ref_memory::current()->get_size(mm); }

std::size_t get_held_size(mm_t mm) { return mm ? gp_memory->get_held_size(mm) : 0; }

ovra_err_t eproc_alloc_header(mm_t* mm) { return gp_memory->eproc_alloc(mm, c_packet_size); }

ovra_err_t eproc_alloc_data(mm_t* mm, std::size_t size) {
    if (size > static_cast<std::size_t>(-1) - c_packet_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    return gp_memory->eproc_alloc(mm, size + c_packet_size);
}

ovra_err_t eproc_alloc_data_growable(mm_t* mm, std::size_t size, std::size_t reserve) {
    if (size > reserve) reserve = size;
    if (reserve > static_cast<std::size_t>(-1) - c_packet_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    return gp_memory->eproc_alloc_growable(mm, size + c_packet_size, reserve + c_packet_size);
}

ovra_err_t eproc_grow_data(mm_t mm, std::size_t size) {
    if (size > static_cast<std::size_t>(-1) - c_packet_size) return OVRA_ERR_EMPTY_OVRA_MEMORY_;
    return gp_memory->eproc_grow(mm, size + c_packet_size);
}

// Waits 100 microseconds between tries; an interrupted sleep sleeps the rest.
static void sleep_100us() {
#if defined(_WIN32)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
#else
    timespec req{0, 100000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
#endif
}

void proc_alloc_header_force(mm_t* mm) {
    while (eproc_alloc_header(mm) != OVRA_ERR_NONE_) sleep_100us();
}

void proc_alloc_data_force(mm_t* mm, std::size_t size) {
    while (eproc_alloc_data(mm, size) != OVRA_ERR_NONE_) sleep_100us();
}

bool is_clean_memory(mm_t mm) { return Ref_memory::current()->is_clean_memory(mm); }

void safe_free_mm(mm_t* mm) {
    if (*mm) Ref_memory::current()->safe_free(mm);
}

ref_count_t safe_add_ref_mm(mm_t mm) { return mm ? Ref_memory::current()->add_ref_get(mm) : 0; }

}  // namespace Ovra35
