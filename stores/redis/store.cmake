# The Redis store's option and what it needs (stores/CMakeLists.txt):
# hiredis through its pkg-config file, as the imported target
# PkgConfig::HIREDIS.
rewrite_feature(REWRITE_REDIS "Build the Redis store (stores/redis)")
rewrite_wanted(REWRITE_REDIS want_redis)
if(want_redis)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(HIREDIS QUIET IMPORTED_TARGET hiredis)
  endif()
  rewrite_need(REWRITE_REDIS PkgConfig_FOUND pkg-config)
  rewrite_need(REWRITE_REDIS HIREDIS_FOUND libhiredis-dev)
endif()
rewrite_decide(REWRITE_REDIS)
