-- Every database of the server with its locale.
select d.name as database_name, l.dbs_collate as locale
  from sysmaster:sysdatabases d, sysmaster:sysdbslocale l
 where l.dbs_dbsname = d.name
 order by d.name
