# Sourced by scripts/sanitize.sh and scripts/test.sh.
# What the address run leaves out of tests/python (a file, or one test by its id), each with why.
# A new test file runs unless it is named here.
PY_SKIP=(
  # Its children cap their address space, far below the sanitizer's shadow memory.
  tests/python/test_fuzz.py
  # It caps a child's address space to see an allocation fail.
  tests/python/test_function_input_faults.py::test_a_draw_that_cannot_be_allocated_is_out_of_memory
  # They cap a child's or a node's address space a few MB above what it holds, to see reads of
  # partitions fit or fail for memory.
  tests/python/test_partitioned_queries.py::test_aggregates_and_top_rows_of_partitions_fit_where_the_whole_table_does_not
  tests/python/test_partitioned_queries.py::test_top_rows_by_select_names_several_keys_the_last_rows_and_no_order_keep_n_rows_a_partition
  tests/python/test_partitioned_queries.py::test_a_column_file_refused_for_memory_is_out_of_memory_not_corrupt
  tests/python/test_partitioned_queries.py::test_a_node_under_a_memory_limit_answers_a_group_by_refuses_what_does_not_fit_and_serves_on
  # It caps a child's address space a few MB above what it holds, far below the sanitizer's shadow memory.
  tests/python/test_file_faults.py::test_a_cold_move_under_memory_pressure_copies_every_byte_or_nothing
  # Its children cap their address space a little above their size to refuse a batch.
  tests/python/test_stream_refusals.py::test_a_batch_refused_for_memory_leaves_everything_as_before
  # Its children cap their address space a few megabytes above what they hold.
  tests/python/test_allocation_refusals.py
  # Its children cap their address space a few megabytes above what they hold to refuse a step.
  tests/python/test_out_of_memory_words.py
  # A child forked while another thread allocates may wait for ever on the sanitizer allocator's
  # own lock, which this compiler's runtime does not take around fork (the plain run covers them).
  "tests/python/test_forked_children.py::test_children_of_a_warm_parent[os.fork]"
  "tests/python/test_forked_children.py::test_children_of_a_warm_parent[pool-fork]"
  "tests/python/test_forked_children.py::test_children_of_a_warm_parent[executor-fork]"
  "tests/python/test_forked_children.py::test_children_of_a_parent_whose_threads_hold_locks[os.fork]"
  "tests/python/test_forked_children.py::test_children_of_a_parent_whose_threads_hold_locks[pool-fork]"
  "tests/python/test_forked_children.py::test_children_of_a_parent_whose_threads_hold_locks[executor-fork]"
  "tests/python/test_forked_children.py::test_children_forked_while_the_parent_starts_threads_start_their_own"
  # The undefined-behaviour check reads an object's type through a pipe, which a process out of
  # descriptors cannot open, so it reports every object as of no type there.
  tests/python/test_waiting_calls.py::test_a_client_out_of_descriptors_is_told_so
  # It bounds a node's resident memory, which the sanitizer's shadow and quarantine outgrow.
  tests/python/test_node_limits.py::test_memory_stays_small_with_100_idle_connections_announcing_1_gib
  # It bounds a node's resident memory while a reply waits, which the sanitizer's quarantine outgrows.
  tests/python/test_node_silent_sockets.py::test_a_reply_nobody_reads_is_held_once_and_dropped_at_the_send_deadline
  # Its node caps its address space a few hundred MB above what it holds, far below the sanitizer's shadow memory.
  tests/python/test_node_silent_sockets.py::test_what_the_node_cannot_hold_is_refused_out_of_memory_and_the_connection_serves_on
  # They cap a child's address space a few MB above what it holds, to see partitions read one at a time fit.
  tests/python/test_partitioned_filters.py::test_filtered_selects_and_context_by_a_partition_read_a_partition_at_a_time_under_a_memory_limit
  tests/python/test_partitioned_filters.py::test_nunique_of_a_column_of_partitions_fits_where_numbering_its_rows_does_not
  # It bounds a session's resident memory over thousands of runs, which the sanitizer's quarantine of
  # freed blocks outgrows by design.
  tests/python/test_session_function_lifetime.py::test_a_session_re_running_a_script_that_defines_functions_stays_flat
)

# What the release module's run checks besides PY_SKIP when the address run has the rest (a whole
# run of scripts/test.sh): the tests of the installed module itself, and those that skip, or check
# less, under the sanitizer.
PY_RELEASE_TOO=(
  # The installed module, its examples and the README's blocks, as a user gets them.
  tests/python/test_import.py
  tests/python/test_examples.py
  tests/python/test_readme_blocks.py
  # Skipped under the sanitizer: its allocator is preloaded, so the failure-injecting one can't be.
  tests/python/test_injected_allocation_failures.py
  # Its memory check is skipped under the sanitizer, whose quarantine holds freed memory.
  tests/python/test_backtest_jit_entries.py::test_ten_thousand_jit_backtests_in_one_process_all_run_and_keep_their_memory
)
