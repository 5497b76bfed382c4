-- The roles of the database: users of type 'G'.
select username as role_name
  from sysusers
 where usertype = 'G'
 order by username
