-- The rows of the large question (@ROWS@ is replaced by their number), written straight into
-- the server's data file in one transaction: every third note is NULL, the others 50 to 60
-- characters; dates spread over 33 years.
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < @ROWS@)
insert into big
select i, 'customer name ' || i, (i % 100000) * 1.25 + 0.01,
       date('1990-01-01', '+' || (i % 12000) || ' days'), 'C' || (i % 1000),
       case when i % 3 = 0 then null else 'a remark of some length for row ' || i || ' with a tail of text' end
  from n;
commit;
