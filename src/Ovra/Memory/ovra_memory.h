// Message memory: the global allocator gp_memory, the free functions over it
// and the Token handle pair.
//
// Ownership: a new block has one reference, owned by its maker. Handing a
// token to the relay's send functions, to send_sdk, to apply_process or to a
// pending-reply record hands its references over (the send functions and
// send_sdk only when they return 0). Whoever keeps a token longer adds its own
// reference first. The allocator's mutex is the innermost lock of the library.
//
// gp_memory is the running library's memory, null before initialize_memory
// and after finalize_memory. Blocks held past finalize (by objects destroyed
// later, snapshots, promises) are still released, referenced and read with
// the functions below: the memory lives on until the last of them goes
// (Ref_memory.h). Allocating needs the running library.
#pragma once

#include <cstddef>

#include "../struct.h"
#include "Ref_memory.h"

namespace Ovra35 {

extern Ref_memory* gp_memory;

// Nothing when gp_memory is set already.
void initialize_memory();
void finalize_memory();
void print_memory();

Packet* get_header(mm_t mm);
void* get_data(mm_t mm);
void* get_ptr(mm_t mm);
std::size_t get_data_size(mm_t mm);
std::size_t get_ptr_size(mm_t mm);
// The memory a block holds (Ref_memory::get_held_size); 0 for handle 0.
std::size_t get_held_size(mm_t mm);

ovra_err_t eproc_alloc_header(mm_t* mm);
ovra_err_t eproc_alloc_data(mm_t* mm, std::size_t size);
// A data block of `size` payload bytes that grows in place, without being
// copied, up to `reserve` payload bytes (Ref_memory::eproc_alloc_growable),
// and its growth to `size` payload bytes by its one holder.
ovra_err_t eproc_alloc_data_growable(mm_t* mm, std::size_t size, std::size_t reserve);
ovra_err_t eproc_grow_data(mm_t mm, std::size_t size);
void proc_alloc_header_force(mm_t* mm);
void proc_alloc_data_force(mm_t* mm, std::size_t size);
bool is_clean_memory(mm_t mm);

void safe_free_mm(mm_t* mm);
ref_count_t safe_add_ref_mm(mm_t mm);

// A message: header block (its Packet) and optional data block (a Packet
// area, then the payload). Copying a token adds no reference.
struct Token {
    mm_t header_mm = 0;
    mm_t data_mm = 0;

    bool has_header() const { return header_mm != 0; }
    bool has_data() const { return data_mm != 0; }
    void reset() { header_mm = data_mm = 0; }
    void reset_data() { data_mm = 0; }

    // Take t's handle and add one reference; the handle held before is not released.
    void set_header(Token t) {
        header_mm = t.header_mm;
        safe_add_ref_mm(header_mm);
    }
    void set_data(Token t) {
        data_mm = t.data_mm;
        safe_add_ref_mm(data_mm);
    }
    void ref_header() const { safe_add_ref_mm(header_mm); }
    void ref_data() const { safe_add_ref_mm(data_mm); }

    void free() {
        safe_free_mm(&header_mm);
        safe_free_mm(&data_mm);
    }
    void free_header() { safe_free_mm(&header_mm); }
    void free_data() { safe_free_mm(&data_mm); }

    Packet* get_header_packet() const { return Ovra35::get_header(header_mm); }
    Packet* get_data_packet() const { return Ovra35::get_header(data_mm); }
    void* get_data() const { return Ovra35::get_data(data_mm); }

    ovra_err_t alloc_header() { return eproc_alloc_header(&header_mm); }
    void alloc_header_force() { proc_alloc_header_force(&header_mm); }
    ovra_err_t alloc_data(std::size_t size) { return eproc_alloc_data(&data_mm, size); }
    void alloc_data_force(std::size_t size) { proc_alloc_data_force(&data_mm, size); }
};

inline Packet* get_header(Token t) { return get_header(t.header_mm); }
inline void* get_data(Token t) { return get_data(t.data_mm); }
inline ovra_err_t eproc_alloc_header(Token* t) { return eproc_alloc_header(&t->header_mm); }
inline ovra_err_t eproc_alloc_data(Token* t, std::size_t size) { return eproc_alloc_data(&t->data_mm, size); }
inline void proc_alloc_header_force(Token* t) { proc_alloc_header_force(&t->header_mm); }
inline void safe_free_header(Token* t) { safe_free_mm(&t->header_mm); }
inline void safe_free_data(Token* t) { safe_free_mm(&t->data_mm); }
inline void safe_free_token(Token* t) { t->free(); }
inline void safe_add_ref_header(Token t) { safe_add_ref_mm(t.header_mm); }
inline void safe_add_ref_data(Token t) { safe_add_ref_mm(t.data_mm); }
inline void safe_add_ref_token(Token t) {
    safe_add_ref_mm(t.header_mm);
    safe_add_ref_mm(t.data_mm);
}

// Owns a token's references for one scope: released on exit unless released
// from the guard first (when the token is handed over).
class Token_guard {
public:
    explicit Token_guard(Token t) : token_(t) {}
    Token_guard(const Token_guard&) = delete;
    Token_guard& operator=(const Token_guard&) = delete;
    ~Token_guard() { token_.free(); }
    Token& get() { return token_; }
    Token release() {
        Token t = token_;
        token_.reset();
        return t;
    }

private:
    Token token_;
};

}  // namespace Ovra35
