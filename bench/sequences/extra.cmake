# Heap allocations are counted by wrapping the allocator entry points.
target_link_options(bench_sequences PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
