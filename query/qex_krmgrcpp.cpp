/* The typed resource stores of a document (one per resource type, keyed by
 * file location, holding anonymous elements too) and the resource sets of
 * pages, forms and tiling patterns.  The one unit with class templates and
 * standard containers: runtime exceptions are caught here and raised after
 * the catch as numbered errors.  Owns krux_resmgr_s and krux_pg_resmgr.
 * Calls the reader's location equality and the core. */
#include <deque>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vkc.h"
#include "qev.h"
#include "qex_kruxres.h"

#define VKC_UNIT "qex_krmgrcpp"

namespace {

/* The reader's keyed hash of a place, equal for places it calls equal
 * (the flag bits of the first word take no part): the file chooses the
 * places, so a fixed hash would let it fill one bucket. */
struct loc_hash {
    size_t operator()(const qev_fileloc &l) const noexcept { return (size_t) qev_src_loc_hash(&l); }
};

struct loc_eq {
    bool operator()(const qev_fileloc &a, const qev_fileloc &b) const noexcept
    {
        return qev_src_equ_loc(&a, &b) != 0;
    }
};

template <class T, void (*reclaim)(void *), void (*release)(void *, void *)> struct krux_resource_cpp {
    T t;
    int id;
    vkc_core *core;
    krux_resource_cpp() : id(-1), core(nullptr) { reclaim(&t); }
    ~krux_resource_cpp()
    {
        if (core != nullptr) release(core, &t);
    }
    krux_resource_cpp(const krux_resource_cpp &) = delete;
    krux_resource_cpp &operator=(const krux_resource_cpp &) = delete;
};

/* One store.  Map nodes and queue slots never move while others are added,
 * so element pointers stay valid for the life of the store.  Members are
 * destroyed index first, then the queue, then the map. */
template <class W> struct krux_resource {
    struct index {
        int indeque;
        size_t pos;
        qev_fileloc key;
    };
    std::unordered_map<qev_fileloc, W, loc_hash, loc_eq> map;
    std::deque<W> queue;
    std::vector<index> idx;
    krux_resource() { map.max_load_factor(1.0f); }
};

enum { ERR_NONE, ERR_MEMORY, ERR_OTHER };

/* Room for one more element before anything else changes (so that the
 * push cannot fail after a map or set took the entry), growing by
 * doubling: reserving exactly one more would copy the vector at every add. */
template <class V> void reserve_one(V &v)
{
    if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : v.capacity() * 2);
}

} // namespace

typedef krux_resource_cpp<krux_colorspace_hl_s, krux_cs_reclaim_hl, krux_nop_release> w_cs;
typedef krux_resource_cpp<krux_extgstate_s, krux_zero_reclaim_eg, krux_nop_release> w_eg;
typedef krux_resource_cpp<krux_font_s, krux_fn_reclaim, krux_fn_release> w_fn;
typedef krux_resource_cpp<krux_image_hl_s, krux_im_reclaim, krux_im_release> w_im;
typedef krux_resource_cpp<krux_pattern_s, krux_slot_reclaim_pt, krux_slot_release> w_pt;
typedef krux_resource_cpp<krux_property_s, krux_zero_reclaim_pr, krux_nop_release> w_pr;
typedef krux_resource_cpp<krux_shading_s, krux_sh_reclaim, krux_nop_release> w_sh;
typedef krux_resource_cpp<krux_template_s, krux_slot_reclaim_tm, krux_slot_release> w_tm;

struct krux_resmgr_s {
    vkc_core *core;
    krux_resource<w_cs> cs;
    krux_resource<w_eg> eg;
    krux_resource<w_fn> fn;
    krux_resource<w_im> im;
    krux_resource<w_pt> pt;
    krux_resource<w_pr> pr;
    krux_resource<w_sh> sh;
    krux_resource<w_tm> tm;
};

struct krux_pg_resmgr_s {
    vkc_core *core;
    std::unordered_set<int> set[KRUX_NRESTYPES];
    std::vector<int> order[KRUX_NRESTYPES];
    krux_pg_resmgr_s()
    {
        for (auto &s : set) s.max_load_factor(1.0f);
    }
};

/* Raises the error a catch recorded; called after the catch has ended, so
 * no runtime exception is in flight and no destructor is skipped. */
static void raise_recorded(vkc_core *core, int err, const char *name, const char *size, int line)
{
    if (err == ERR_MEMORY) vkc_error(core, 1000, name, size, NULL, NULL);
    if (err == ERR_OTHER) vkc_assert_failed(core, VKC_UNIT, line);
}

/* ---- store operations ---- */

template <class W>
static void *store_add(krux_resmgr_s *m, krux_resource<W> &s, const qev_fileloc *loc, int *id,
                       const char *name, int line)
{
    int err = ERR_NONE;
    W *w = nullptr;
    int newid = (int) s.idx.size();
    try {
        reserve_one(s.idx);
        if (loc != nullptr) {
            auto r = s.map.try_emplace(*loc);
            if (!r.second) throw std::logic_error("location stored twice");
            w = &r.first->second;
            *(qev_fileloc *) &w->t = *loc;
            s.idx.push_back({0, 0, *loc});
        } else {
            s.queue.emplace_back();
            w = &s.queue.back();
            qev_src_loc_reset((qev_fileloc *) &w->t);
            qev_fileloc none;
            qev_src_loc_reset(&none);
            s.idx.push_back({1, s.queue.size() - 1, none});
        }
        w->core = m->core;
        w->id = newid;
    } catch (const std::bad_alloc &) {
        err = ERR_MEMORY;
    } catch (...) {
        err = ERR_OTHER;
    }
    raise_recorded(m->core, err, name, "42", line);
    *id = newid;
    return &w->t;
}

template <class W> static void store_pop(krux_resource<W> &s)
{
    if (s.idx.empty()) return;
    auto last = s.idx.back();
    if (last.indeque)
        s.queue.pop_back();
    else
        s.map.erase(last.key);
    s.idx.pop_back();
}

template <class W>
static void *store_get_by_id(krux_resmgr_s *m, krux_resource<W> &s, int id, int line)
{
    if (id < 0 || (size_t) id >= s.idx.size()) vkc_assert_failed(m->core, VKC_UNIT, line);
    const auto &e = s.idx[(size_t) id];
    if (e.indeque) return &s.queue[e.pos].t;
    auto it = s.map.find(e.key);
    if (it == s.map.end()) vkc_assert_failed(m->core, VKC_UNIT, line);
    return &it->second.t;
}

template <class W> static int store_get_by_loc(krux_resource<W> &s, const qev_fileloc *loc)
{
    auto it = s.map.find(*loc);
    return it == s.map.end() ? -1 : it->second.id;
}

template <class W>
static void store_foreach(krux_resmgr_s *m, krux_resource<W> &s, krux_foreach_fn fn, void *ud)
{
    for (auto &kv : s.map) fn(m->core, &kv.second.t, ud);
}

#define KRUX_STORE_FUNCS(pfx, member)                                                          \
    static void *pfx##_add(krux_resmgr_s *m, const qev_fileloc *loc, int *id)                  \
    {                                                                                           \
        return store_add(m, m->member, loc, id, #pfx "_add", __LINE__);                        \
    }                                                                                           \
    static void pfx##_pop(krux_resmgr_s *m) { store_pop(m->member); }                          \
    static void *pfx##_get_by_id(krux_resmgr_s *m, int id)                                     \
    {                                                                                           \
        return store_get_by_id(m, m->member, id, __LINE__);                                    \
    }                                                                                           \
    static int pfx##_get_by_loc(krux_resmgr_s *m, const qev_fileloc *loc)                      \
    {                                                                                           \
        return store_get_by_loc(m->member, loc);                                               \
    }                                                                                           \
    static void pfx##_foreach(krux_resmgr_s *m, krux_foreach_fn fn, void *ud)                  \
    {                                                                                           \
        store_foreach(m, m->member, fn, ud);                                                   \
    }                                                                                           \
    static int pfx##_count(krux_resmgr_s *m) { return (int) m->member.idx.size(); }

KRUX_STORE_FUNCS(cs, cs)
KRUX_STORE_FUNCS(eg, eg)
KRUX_STORE_FUNCS(fn, fn)
KRUX_STORE_FUNCS(im, im)
KRUX_STORE_FUNCS(pt, pt)
KRUX_STORE_FUNCS(pr, pr)
KRUX_STORE_FUNCS(sh, sh)
KRUX_STORE_FUNCS(tm, tm)

#define KRUX_STORE_ROW(pfx) \
    {pfx##_add, NULL, pfx##_pop, pfx##_get_by_id, pfx##_get_by_loc, pfx##_foreach, pfx##_count}

const krux_res_mgr krux_res_mgrs[KRUX_NRESTYPES] = {
    KRUX_STORE_ROW(cs), KRUX_STORE_ROW(eg), KRUX_STORE_ROW(fn), KRUX_STORE_ROW(im),
    KRUX_STORE_ROW(pt), KRUX_STORE_ROW(pr), KRUX_STORE_ROW(sh), KRUX_STORE_ROW(tm),
};

krux_resmgr_s *krux_resmgr_new(vkc_core *core)
{
    int err = ERR_NONE;
    krux_resmgr_s *m = nullptr;
    try {
        m = new krux_resmgr_s();
        m->core = core;
    } catch (const std::bad_alloc &) {
        err = ERR_MEMORY;
    } catch (...) {
        err = ERR_OTHER;
    }
    if (err != ERR_NONE)
        raise_recorded(core, err, "krux_resmgr_new", vkc_errprintf(core, "%zu", sizeof(krux_resmgr_s)),
                       __LINE__);
    return m;
}

void krux_resmgr_delete(krux_resmgr_s *m)
{
    if (m == nullptr) return;
    /* template back to colour space, as the members are declared */
    delete m;
}

/* ---- page resource sets ---- */

krux_pg_resmgr *krux_pg_resmgr_new(vkc_core *core)
{
    int err = ERR_NONE;
    krux_pg_resmgr *p = nullptr;
    try {
        p = new krux_pg_resmgr_s();
        p->core = core;
    } catch (const std::bad_alloc &) {
        err = ERR_MEMORY;
    } catch (...) {
        err = ERR_OTHER;
    }
    if (err != ERR_NONE)
        raise_recorded(core, err, "krux_pg_resmgr_new",
                       vkc_errprintf(core, "%zu", sizeof(krux_pg_resmgr_s)), __LINE__);
    return p;
}

void krux_pg_resmgr_delete(krux_pg_resmgr *set)
{
    delete set;
}

void krux_pg_rsrc_add(krux_pg_resmgr *set, int type, int id)
{
    int err = ERR_NONE;
    try {
        reserve_one(set->order[type]);
        if (set->set[type].insert(id).second) set->order[type].push_back(id);
    } catch (const std::bad_alloc &) {
        err = ERR_MEMORY;
    } catch (...) {
        err = ERR_OTHER;
    }
    if (err != ERR_NONE)
        raise_recorded(set->core, err, "krux_pg_rsrc_add", vkc_errprintf(set->core, "%zu", sizeof(int)),
                       __LINE__);
}

int krux_pg_rsrc_find(const krux_pg_resmgr *set, int type, int id)
{
    if (set == nullptr) return 0;
    return set->set[type].count(id) != 0;
}

void krux_pg_rsrc_copy(krux_pg_resmgr *target, const krux_pg_resmgr *source)
{
    if (source == nullptr || source == target) return;
    for (int t = 0; t < KRUX_NRESTYPES; t++)
        for (size_t i = 0; i < source->order[t].size(); i++) {
            int id = source->order[t][i];
            if (!krux_pg_rsrc_find(target, t, id)) krux_pg_rsrc_add(target, t, id);
        }
}

int krux_pg_rsrc_size(const krux_pg_resmgr *set, int type)
{
    return set == nullptr ? 0 : (int) set->order[type].size();
}

int krux_pg_rsrc_get_res_id(const krux_pg_resmgr *set, int type, int i)
{
    if (set == nullptr || i < 0 || (size_t) i >= set->order[type].size()) return -1;
    return set->order[type][(size_t) i];
}
