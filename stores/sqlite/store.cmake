# The SQLite store's option and what it needs (stores/CMakeLists.txt):
# SQLite's development files, as the imported target SQLite::SQLite3.
rewrite_feature(REWRITE_SQLITE "Build the SQLite store (stores/sqlite)")
rewrite_wanted(REWRITE_SQLITE want_sqlite)
if(want_sqlite)
  find_package(SQLite3 QUIET)
  rewrite_need(REWRITE_SQLITE SQLite3_FOUND libsqlite3-dev)
endif()
rewrite_decide(REWRITE_SQLITE)
