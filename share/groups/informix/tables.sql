-- The tables (T) and views (V) of the database, without the catalog.
select tabname, owner, tabtype, ncols, nindexes
  from systables
 where tabid >= 100
   and tabname not like 'sys%'
 order by tabname
